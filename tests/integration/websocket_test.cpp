// The desk's WebSocket client against the fake master on loopback. The same
// tests run against the WinHTTP client under Wine.

#include "net/websocket.hpp"
#include "state/app_state.hpp"
#include "support/async.hpp"
#include "support/fake_master.hpp"
#include "support/raw_http_server.hpp"
#include "support/websocket_client.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using net::MAX_WEBSOCKET_MESSAGE;
using net::WebSocket;
using net::WsIncoming;
using test::connect_or_throw;
using test::FakeMaster;
using test::MasterRecord;
using Kind = WsIncoming::Kind;

const net::HttpClientSettings DEFAULT_SETTINGS;

// Beside a send or close: the operators need default-constructible results.
asio::awaitable<void> receive_into(std::shared_ptr<WebSocket> socket,
                                   std::optional<Result<WsIncoming>>& out) {
    out.emplace(co_await socket->receive());
}

asio::awaitable<void> send_into(std::shared_ptr<WebSocket> socket, std::string text,
                                std::optional<Status>& out) {
    out.emplace(co_await socket->send_text(std::move(text)));
}

// Connects, receives `count` messages and closes; a failed receive ends the list.
std::vector<Result<WsIncoming>> receive_from(const std::string& url, std::size_t count) {
    return test::run_on_strand(
        [](std::string url, std::size_t count) -> asio::awaitable<std::vector<Result<WsIncoming>>> {
            auto socket = co_await connect_or_throw(std::move(url));
            std::vector<Result<WsIncoming>> got;
            while (got.size() < count) {
                got.push_back(co_await socket->receive());
                if (!got.back()) break;
            }
            co_await socket->close();
            co_return got;
        }(url, count));
}

std::string describe_incoming(const Result<WsIncoming>& incoming) {
    if (!incoming) return "failure: " + incoming.error();
    const char* kinds[] = {"text", "binary", "closed"};
    return std::string(kinds[static_cast<int>(incoming->kind)]) + " of " +
           std::to_string(incoming->payload.size()) + " bytes";
}

TEST(WebSocket, TextsSentArriveByteExactInOrder) {
    FakeMaster master;
    const std::vector<std::string> texts = {"{\"type\":\"hello\"}", "", "Grüße, 世界 \xF0\x9F\x8E\xAE",
                                            std::string(1024 * 1024, 'm')};
    auto sent =
        test::run_on_strand([](std::string url, std::vector<std::string> texts) -> asio::awaitable<Status> {
            auto socket = co_await connect_or_throw(std::move(url));
            for (auto& text : texts) {
                if (Status s = co_await socket->send_text(std::move(text)); !s) co_return s;
            }
            co_return Status{};
        }(master.url(), texts));

    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(master.wait_for_text(texts.size()));
    EXPECT_EQ(master.record().texts, texts);
}

TEST(WebSocket, UpgradesWithTheUrlsTargetAndNoSubprotocolOrExtension) {
    FakeMaster master;
    master.send_text("welcome");
    auto got = receive_from(master.url("/ws/master?desk=cafe-01"), 1);

    ASSERT_TRUE(got[0].ok()) << got[0].error();
    const MasterRecord seen = master.record();
    ASSERT_EQ(seen.upgrades.size(), 1u);
    EXPECT_EQ(seen.upgrades[0].target, "/ws/master?desk=cafe-01");
    EXPECT_EQ(seen.upgrades[0].header("host"), "127.0.0.1:" + std::to_string(master.port()));
    EXPECT_FALSE(seen.upgrades[0].header("sec-websocket-protocol"));
    EXPECT_FALSE(seen.upgrades[0].header("sec-websocket-extensions"));
}

TEST(WebSocket, TextAndBinaryMessagesArriveAsTheirKinds) {
    FakeMaster master;
    const std::string big(3 * 1024 * 1024 + 7, 'z');  // several reads and frames' worth
    const std::string binary("\x00\x01\xFE\xFF", 4);
    master.send_text("{\"type\":\"task\"}");
    master.send_binary(binary);
    master.send_text(big);
    auto got = receive_from(master.url(), 3);

    ASSERT_EQ(got.size(), 3u);
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::text, "{\"type\":\"task\"}"}, {Kind::binary, binary}, {Kind::text, big}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error();
        EXPECT_EQ(got[i]->kind, expected[i].first) << i;
        EXPECT_TRUE(got[i]->payload == expected[i].second) << i << ": " << describe_incoming(got[i]);
    }
}

TEST(WebSocket, MessagesUpToTheLimitArriveAndLargerOnesFail) {
    struct Case {
        std::size_t size;
        bool arrives;
    };
    for (const Case& c : {Case{MAX_WEBSOCKET_MESSAGE, true}, Case{MAX_WEBSOCKET_MESSAGE + 1, false}}) {
        FakeMaster master;
        // Binary: the limit holds for both kinds, and a sanitized build checks UTF-8 slowly.
        master.send_binary(std::string(c.size, 'x'));
        auto got = receive_from(master.url(), 1);

        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ok(), c.arrives) << c.size << ": " << describe_incoming(got[0]);
        if (got[0].ok()) {
            EXPECT_EQ(got[0]->payload.size(), c.size);
        } else {
            EXPECT_FALSE(got[0].error().empty());
        }
    }
}

TEST(WebSocket, PingsAreAnsweredAndNeverSurface) {
    for (const std::string payload : {"", "are-you-there"}) {
        // Wine's WinHTTP answers a ping with an empty pong and then reads the
        // ping's payload as the next frame, failing the connection; Windows
        // echoes the payload.
        if (!payload.empty() && test::running_under_wine()) continue;
        FakeMaster master;
        master.ping(payload);
        master.send_text("after the ping");
        auto got = receive_from(master.url(), 1);

        ASSERT_TRUE(got[0].ok()) << payload << ": " << got[0].error();
        EXPECT_EQ(got[0]->kind, Kind::text) << payload;
        EXPECT_EQ(got[0]->payload, "after the ping") << payload;
        EXPECT_TRUE(master.wait_until([](const MasterRecord& r) { return !r.pongs.empty(); })) << payload;
        EXPECT_EQ(master.record().pongs, std::vector<std::string>{payload});
    }
}

// How the master ends the connection. Dropping TCP without a Close frame may
// read as closed (the Linux client, on an orderly TCP end) or as a failure;
// the session treats both as the end. Either way nothing else surfaces.
TEST(WebSocket, TheMasterEndingTheConnectionEndsReceiving) {
    struct Case {
        std::string name;
        void (FakeMaster::*end)();
        bool may_fail;
    };
    for (const Case& c :
         {Case{"close frame", &FakeMaster::close, false}, Case{"dropped TCP", &FakeMaster::drop, true}}) {
        FakeMaster master;
        master.send_text("last words");
        (master.*c.end)();
        auto got = receive_from(master.url(), 2);

        ASSERT_EQ(got.size(), 2u) << c.name;
        ASSERT_TRUE(got[0].ok()) << c.name << ": " << got[0].error();
        EXPECT_EQ(got[0]->payload, "last words") << c.name;
        if (c.may_fail && !got[1].ok()) {
            EXPECT_FALSE(got[1].error().empty()) << c.name;
        } else {
            ASSERT_TRUE(got[1].ok()) << c.name << ": " << got[1].error();
            EXPECT_EQ(got[1]->kind, Kind::closed) << c.name;
        }
    }
}

// Once the master's Close has come, how its side of TCP then ends (in order,
// or with a reset while the desk still answers or tears down) must not turn
// the end into a read error. Repeated, as the teardown races the answer.
TEST(WebSocket, AMastersCloseReadsAsClosedHoweverItsTcpEnds) {
    constexpr int ROUNDS = 20;
    struct Case {
        std::string name;
        void (FakeMaster::*end)();
    };
    for (const Case& c :
         {Case{"close", &FakeMaster::close}, Case{"close and reset", &FakeMaster::close_and_reset}}) {
        FakeMaster master;
        for (int round = 0; round < ROUNDS; ++round) {
            (master.*c.end)();
            auto got = receive_from(master.url(), 1);

            ASSERT_EQ(got.size(), 1u);
            ASSERT_TRUE(got[0].ok()) << c.name << ", round " << round << ": " << got[0].error();
            EXPECT_EQ(got[0]->kind, Kind::closed) << c.name << ", round " << round;
        }
    }
}

TEST(WebSocket, ReceiveRunsAlongsideSend) {
    FakeMaster master;
    master.on_text([](const std::string& text, const test::ReplyToDesk& reply) { reply("echo: " + text); });
    std::optional<Result<WsIncoming>> incoming;
    std::optional<Status> sent;
    test::run_on_strand([](std::string url, std::optional<Result<WsIncoming>>& incoming,
                           std::optional<Status>& sent) -> asio::awaitable<void> {
        auto socket = co_await connect_or_throw(std::move(url));
        std::string text = "hello";
        co_await (receive_into(socket, incoming) && send_into(socket, std::move(text), sent));
        co_await socket->close();
    }(master.url(), incoming, sent));

    ASSERT_TRUE(sent->ok()) << sent->error();
    ASSERT_TRUE(incoming->ok()) << incoming->error();
    EXPECT_EQ((*incoming)->payload, "echo: hello");
}

TEST(WebSocket, CloseSendsACloseFrameWithoutStatusAndEndsAPendingReceive) {
    FakeMaster master;
    std::optional<Result<WsIncoming>> pending;
    test::run_on_strand(
        [](std::string url, std::optional<Result<WsIncoming>>& pending) -> asio::awaitable<void> {
            auto socket = co_await connect_or_throw(std::move(url));
            co_await (receive_into(socket, pending) && socket->close());
        }(master.url(), pending));

    if (test::running_under_wine()) {
        // Wine's WinHTTP writes the "no status" code 1005 into the frame,
        // which the protocol reserves; the master refuses it as a protocol
        // error, answers with a Close of its own and ends the connection.
        EXPECT_TRUE(master.wait_until([](const MasterRecord& r) { return r.disconnections == 1; }));
    } else {
        ASSERT_TRUE(master.wait_until([](const MasterRecord& r) { return !r.close_frames.empty(); }));
        EXPECT_EQ(master.record().close_frames, std::vector<std::uint16_t>{0});
    }
    // The master's answering Close reached the pending receive.
    ASSERT_TRUE(pending->ok()) << pending->error();
    EXPECT_EQ((*pending)->kind, Kind::closed);
}

// A master that never answers the desk's Close cannot hold the desk: close
// returns after a grace period, and the pending receive ends too. Only a
// generous upper bound is checked; the request time-out (30 s) is well above.
TEST(WebSocket, CloseGivesASilentMasterUpWithinTheCloseGrace) {
    FakeMaster master;
    master.answer_closes(false);
    std::optional<Result<WsIncoming>> pending;
    std::optional<std::chrono::steady_clock::duration> closing;
    test::run_on_strand(
        [](std::string url, std::optional<Result<WsIncoming>>& pending,
           std::optional<std::chrono::steady_clock::duration>& closing) -> asio::awaitable<void> {
            auto socket = co_await connect_or_throw(std::move(url));
            auto timed_close =
                [](std::shared_ptr<WebSocket> socket,
                   std::optional<std::chrono::steady_clock::duration>& closing) -> asio::awaitable<void> {
                const auto start = std::chrono::steady_clock::now();
                co_await socket->close();
                closing.emplace(std::chrono::steady_clock::now() - start);
            };
            co_await (receive_into(socket, pending) && timed_close(socket, closing));
        }(master.url(), pending, closing));

    ASSERT_TRUE(closing);
    EXPECT_LT(*closing, std::chrono::seconds(15));
    EXPECT_TRUE(pending.has_value());
    // The Close frame went out, and the desk then gave the connection up.
    EXPECT_TRUE(master.wait_until([](const MasterRecord& r) { return r.disconnections == 1; }));
    EXPECT_EQ(master.record().close_frames.size(), 1u);
}

TEST(WebSocket, ConnectFailuresAreValuesWithAReason) {
    FakeMaster master;
    FakeMaster refusing;
    refusing.refuse_upgrades(503);
    struct Case {
        std::string name;
        std::string url;
        std::string in_text;  // a part the reason must hold, when one is sure
    };
    for (const Case& c :
         {Case{"nobody listening",
               "ws://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/ws/master", ""},
          Case{"upgrade refused", refusing.url(), "503"},
          Case{"unknown path", master.url("/ws/elsewhere"), "404"},
          Case{"http scheme", "http://127.0.0.1:" + std::to_string(master.port()) + "/ws/master", ""},
          Case{"not a URL", "master", ""}}) {
        auto socket = test::run_on_strand(net::connect_websocket(c.url, &DEFAULT_SETTINGS));
        ASSERT_FALSE(socket.ok()) << c.name;
        EXPECT_FALSE(socket.error().empty()) << c.name;
        EXPECT_NE(socket.error().find(c.in_text), std::string::npos) << c.name << ": " << socket.error();
    }
    EXPECT_EQ(refusing.record().upgrades.size(), 1u);
    EXPECT_EQ(master.record().connections, 0u);
}

TEST(WebSocket, AnUnansweredUpgradeFailsWithinTheRequestTimeOut) {
    // Reads the upgrade request, then says nothing until the desk gives up.
    test::RawHttpServer silent(
        [](const test::RawRequest&, asio::ip::tcp::socket& s) { test::wait_for_client_to_leave(s); });
    net::HttpClientSettings quick;
    quick.request_timeout = std::chrono::seconds(1);
    auto socket =
        test::run_on_strand(net::connect_websocket(silent.url("/ws/master").replace(0, 4, "ws"), &quick));

    ASSERT_FALSE(socket.ok());
    EXPECT_FALSE(socket.error().empty());
    ASSERT_EQ(silent.received().size(), 1u);
    EXPECT_EQ(silent.received()[0].request_line(), "GET /ws/master HTTP/1.1");
}

}  // namespace
}  // namespace tarnevo
