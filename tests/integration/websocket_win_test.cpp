// What the WinHTTP WebSocket client adds to the shared WebSocket tests: its
// waits end when the connection is given up, whoever gives it up (the object
// going, a cancelled wait, a peer that does not answer the Close, the
// executor's context shutting down), failure
// texts that name the failed step, and the keep-alive it asks WinHTTP for.
#ifdef _WIN32

#include "base/sleep.hpp"
#include "net/websocket.hpp"
#include "state/app_state.hpp"
#include "support/async.hpp"
#include "support/fake_master.hpp"
#include "support/raw_http_server.hpp"
#include "support/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <future>
#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using net::WebSocket;
using net::WsIncoming;
using test::connect_or_throw;
using test::FakeMaster;
using test::MasterRecord;
using Kind = WsIncoming::Kind;

// Bounds a wait that must end, so that a fault fails the test instead of
// hanging the suite; far longer than any wait here should take.
constexpr auto LIVENESS_BOUND = 20s;

// Receives through a plain pointer, so that the wait does not keep the object alive.
asio::awaitable<void> receive_into(WebSocket* socket, std::optional<Result<WsIncoming>>& out) {
    out.emplace(co_await socket->receive());
}

// Lets the receive start, then lets the socket go.
asio::awaitable<void> destroy_soon(std::shared_ptr<WebSocket> socket) {
    co_await sleep_for(100ms);
    socket.reset();
}

bool disconnected(const MasterRecord& r) {
    return r.disconnections == 1;
}

TEST(WinHttpWebSocket, DestroyingTheSocketEndsAPendingReceiveAndTheConnection) {
    FakeMaster master;
    std::optional<Result<WsIncoming>> pending;
    test::run_async([](std::string url, std::optional<Result<WsIncoming>>& pending) -> asio::awaitable<void> {
        auto socket = co_await connect_or_throw(std::move(url));
        WebSocket* raw = socket.get();
        co_await ((receive_into(raw, pending) && destroy_soon(std::move(socket))) ||
                  sleep_for(LIVENESS_BOUND));
    }(master.url(), pending));

    ASSERT_TRUE(pending) << "the receive was still waiting";
    ASSERT_FALSE(pending->ok());
    EXPECT_NE(pending->error().find("closed on this side"), std::string::npos) << pending->error();
    EXPECT_TRUE(master.wait_until(disconnected));
}

TEST(WinHttpWebSocket, CancellingAReceiveGivesTheConnectionUp) {
    FakeMaster master;
    std::optional<Result<WsIncoming>> cancelled;
    std::optional<Result<WsIncoming>> after;
    test::run_async([](std::string url, std::optional<Result<WsIncoming>>& cancelled,
                       std::optional<Result<WsIncoming>>& after) -> asio::awaitable<void> {
        auto socket = co_await connect_or_throw(std::move(url));
        co_await (receive_into(socket.get(), cancelled) || sleep_for(100ms));
        co_await (receive_into(socket.get(), after) || sleep_for(LIVENESS_BOUND));
    }(master.url(), cancelled, after));

    // Cancelled, the wait ended at once with a failure.
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->ok());
    EXPECT_TRUE(master.wait_until(disconnected));
    ASSERT_TRUE(after) << "a receive on the given-up connection waited";
    EXPECT_FALSE(after->ok());
}

TEST(WinHttpWebSocket, APeerThatNeverAnswersTheCloseIsGivenUp) {
    // Completes the upgrade, then reads and drops whatever comes, the Close frame included.
    test::RawHttpServer mute(
        [](const test::RawRequest&, asio::ip::tcp::socket& s) {
            boost::beast::websocket::stream<asio::ip::tcp::socket&> ws(s);
            boost::system::error_code ec;
            ws.accept(ec);
            if (!ec) test::wait_for_client_to_leave(s);
        },
        false);
    std::optional<Result<WsIncoming>> pending;
    test::run_async([](std::string url, std::optional<Result<WsIncoming>>& pending) -> asio::awaitable<void> {
        auto socket = co_await connect_or_throw(std::move(url));
        co_await ((receive_into(socket.get(), pending) && socket->close()) || sleep_for(LIVENESS_BOUND));
    }("ws://127.0.0.1:" + std::to_string(mute.port()) + "/ws/master", pending));

    ASSERT_TRUE(pending) << "the receive was still waiting";
    ASSERT_FALSE(pending->ok());
    EXPECT_NE(pending->error().find("closed on this side"), std::string::npos) << pending->error();
}

TEST(WinHttpWebSocket, ShuttingTheContextDownReleasesAPendingReceive) {
    FakeMaster master;
    std::weak_ptr<WebSocket> watched;
    {
        asio::io_context io;
        std::promise<void> connected;
        asio::co_spawn(
            io,
            [](std::string url, std::weak_ptr<WebSocket>& watched,
               std::promise<void>& connected) -> asio::awaitable<void> {
                auto socket = co_await connect_or_throw(std::move(url));
                watched = socket;
                connected.set_value();
                // Started before this handler returns, so before `run` can stop.
                co_await socket->receive();
            }(master.url(), watched, connected),
            asio::detached);
        std::thread runner([&io] { io.run(); });
        const bool ready = connected.get_future().wait_for(LIVENESS_BOUND) == std::future_status::ready;
        io.stop();
        runner.join();
        ASSERT_TRUE(ready);
    }
    // The waiting coroutine, and the socket it held, went with the context;
    // what the master sends now meets a closed connection, not a dead context.
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(master.wait_until(disconnected));
    master.send_text("too late");
}

TEST(WinHttpWebSocket, FailuresBeforeTheUpgradeSayWhatFailed) {
    using test::RawHttpServer;
    using test::RawRequest;
    using tcp = asio::ip::tcp;
    RawHttpServer hangs_up([](const RawRequest&, tcp::socket&) {});
    RawHttpServer silent([](const RawRequest&, tcp::socket& s) { test::wait_for_client_to_leave(s); });
    RawHttpServer refuses(
        [](const RawRequest&, tcp::socket& s) { test::write_raw(s, test::http_answer(503, "busy")); });
    // Answers in plain text at once; a client that speaks TLS must refuse it.
    RawHttpServer plain(
        [](const RawRequest&, tcp::socket& s) { test::write_raw(s, test::http_answer(200, "plain")); },
        false);
    const std::string nobody = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
    auto at = [](const RawHttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); };
    const struct {
        std::string url;
        std::vector<std::string> parts;
    } cases[] = {
        {"ws://" + nobody + "/ws/master",
         {"connect to " + nobody + " failed: A connection with the server could not be established",
          "(os error 12029)"}},
        {"wss://" + at(plain) + "/ws/master", {"connect to " + at(plain) + " failed: ", "(os error 12"}},
        {"ws://" + at(hangs_up) + "/ws/master",
         {"WebSocket handshake with " + at(hangs_up) + " failed: ", "(os error "}},
        // Wine's WinHTTP waits for the answer within the request's sending
        // step, so which step timed out varies; the deadline does not.
        {"ws://" + at(silent) + "/ws/master", {at(silent) + " timed out after 1000 ms"}},
        {"ws://" + at(refuses) + "/ws/master",
         {"WebSocket upgrade refused by " + at(refuses) + ": status 503"}},
        {"https://" + at(silent) + "/ws/master",
         {"not a WebSocket URL (ws:// or wss:// expected): https://"}},
    };
    net::HttpClientSettings settings;
    settings.request_timeout = std::chrono::seconds(1);
    for (const auto& c : cases) {
        auto socket = test::run_async(net::connect_websocket(c.url, &settings));
        ASSERT_FALSE(socket.ok()) << c.url;

        for (const auto& part : c.parts)
            EXPECT_NE(socket.error().find(part), std::string::npos) << socket.error();
    }
}

TEST(WinHttpWebSocket, TheHandshakeCarriesNoUserAgent) {
    FakeMaster master;
    net::HttpClientSettings settings;
    settings.user_agent = "TarnevoCafeClient/test";
    auto socket = test::run_async(net::connect_websocket(master.url(), &settings));

    ASSERT_TRUE(socket.ok()) << socket.error();
    const auto upgrades = master.record().upgrades;
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_FALSE(upgrades[0].header("user-agent"));
}

// WinHTTP's keep-alive is an unsolicited Pong after 15 s of quiet, so this
// test takes that long.
TEST(WinHttpWebSocket, AQuietConnectionCarriesKeepAlivePongs) {
    FakeMaster master;
    // The master speaks only once it has heard the desk's keep-alive.
    std::thread script([&master] {
        const bool heard =
            master.wait_until([](const MasterRecord& r) { return !r.pongs.empty(); }, LIVENESS_BOUND);
        master.send_text(heard ? "heard you" : "heard nothing");
    });
    auto incoming = test::run_async([](std::string url) -> asio::awaitable<Result<WsIncoming>> {
        auto socket = co_await connect_or_throw(std::move(url));
        auto got = co_await socket->receive();
        co_await socket->close();
        co_return got;
    }(master.url()));
    script.join();

    ASSERT_TRUE(incoming.ok()) << incoming.error();
    EXPECT_EQ(incoming->payload, "heard you");
    for (const std::string& pong : master.record().pongs) EXPECT_EQ(pong, "");
}

}  // namespace
}  // namespace tarnevo

#endif
