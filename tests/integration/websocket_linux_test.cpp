// What only the Linux WebSocket client does itself: TLS verification (on
// Windows it belongs to WinHTTP and the system's settings), a handshake with
// nothing but the headers the protocol requires (WinHTTP adds its own), and
// its keep-alive, with the idle limit shortened.
#ifndef _WIN32

#include "base/sleep.hpp"
#include "net/posix/beast_websocket.hpp"
#include "net/websocket.hpp"
#include "state/app_state.hpp"
#include "support/async.hpp"
#include "support/fake_master.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"
#include "support/tls_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <set>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using test::RawHttpServer;
using test::RawRequest;
using test::ScopedEnv;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const net::HttpClientSettings SETTINGS;

// Speaks wss on an accepted socket with the fixture certificate `name`: sends
// "secure", then waits for the desk's Close. A failed handshake just ends.
void serve_wss_once(tcp::socket& socket, const std::string& name) {
    ssl::context context = test::tls_server_context(name);
    websocket::stream<ssl::stream<tcp::socket&>> ws(socket, context);
    boost::system::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    ws.write(asio::buffer(std::string("secure")), ec);
    beast::flat_buffer discarded;
    ws.read(discarded, ec);
}

// The first message's text, or why there was none.
Result<std::string> first_text(const std::string& url) {
    return test::run_on_strand([](std::string url) -> asio::awaitable<Result<std::string>> {
        auto socket = co_await net::connect_websocket(std::move(url), &SETTINGS);
        if (!socket) co_return Error{socket.error()};
        auto incoming = co_await (*socket)->receive();
        co_await (*socket)->close();
        if (!incoming) co_return Error{incoming.error()};
        co_return std::move(incoming->payload);
    }(url));
}

TEST(WebSocketTls, TrustsOnlyCertificatesThatChainToTheStoreAndNameTheHost) {
    test::TempDir empty_store;
    struct Case {
        std::string name;
        std::string server_cert;
        std::string trusted;
        std::string host;
        bool succeeds;
    };
    for (const Case& c :
         {Case{"trusted, address", "server", test::tls_fixture("ca.pem"), "127.0.0.1", true},
          Case{"trusted, name", "server", test::tls_fixture("ca.pem"), "localhost", true},
          Case{"trusted, naming another host", "other_name", test::tls_fixture("other_name.pem"), "127.0.0.1",
               false},
          Case{"unknown CA", "server", (empty_store.path() / "none.pem").string(), "127.0.0.1", false}}) {
        RawHttpServer server([&c](const RawRequest&, tcp::socket& s) { serve_wss_once(s, c.server_cert); },
                             false);
        ScopedEnv cert_file("SSL_CERT_FILE", c.trusted);
        ScopedEnv cert_dir("SSL_CERT_DIR", empty_store.path().string());
        auto got = first_text("wss://" + c.host + ":" + std::to_string(server.port()) + "/ws/master");
        ASSERT_EQ(got.ok(), c.succeeds) << c.name << ": " << (got.ok() ? *got : got.error());
        if (got.ok()) {
            EXPECT_EQ(*got, "secure") << c.name;
        } else {
            EXPECT_NE(got.error().find("TLS handshake"), std::string::npos) << c.name << ": " << got.error();
        }
    }
}

TEST(WebSocketHandshake, CarriesOnlyTheHeadersTheProtocolRequires) {
    test::FakeMaster master;
    master.send_text("welcome");
    ASSERT_TRUE(first_text(master.url()).ok());

    const auto upgrades = master.record().upgrades;
    ASSERT_EQ(upgrades.size(), 1u);
    std::multiset<std::string> names;
    for (const auto& [name, value] : upgrades[0].headers) names.insert(name);
    EXPECT_EQ(names, (std::multiset<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                                 "Sec-WebSocket-Version", "Upgrade"}));
}

constexpr std::chrono::milliseconds SHORT_IDLE = 600ms;

// Accepts the upgrade, then takes in bytes without ever answering: a master
// whose host vanished without a FIN or RST, as the desk sees it.
void accept_then_go_deaf(tcp::socket& socket) {
    websocket::stream<tcp::socket&> ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
    if (!ec) test::wait_for_client_to_leave(socket);
}

TEST(WebSocketKeepAlive, APeerThatNoLongerAnswersIsGivenUpAfterTheIdleLimit) {
    RawHttpServer deaf([](const RawRequest&, tcp::socket& s) { accept_then_go_deaf(s); }, false);
    auto got = test::run_on_strand([](std::string url) -> asio::awaitable<Result<net::WsIncoming>> {
        auto socket = co_await net::connect_beast_websocket(std::move(url), &SETTINGS, SHORT_IDLE);
        if (!socket) co_return Error{socket.error()};
        co_return co_await (*socket)->receive();
    }("ws://127.0.0.1:" + std::to_string(deaf.port()) + "/ws/master"));

    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().find("nothing heard"), std::string::npos) << got.error();
}

// The session runs a task between two receives; neither that pause nor a
// master with nothing to say may cost the connection.
TEST(WebSocketKeepAlive, PausesBetweenReceivesAndAQuietMasterKeepTheConnection) {
    test::FakeMaster master;
    master.send_text("task");
    std::vector<std::string> got;
    test::run_on_strand([](std::string url, test::FakeMaster& master,
                           std::vector<std::string>& got) -> asio::awaitable<void> {
        auto socket = co_await net::connect_beast_websocket(std::move(url), &SETTINGS, SHORT_IDLE);
        if (!socket) throw std::runtime_error(socket.error());
        auto task = co_await (*socket)->receive();
        if (!task) throw std::runtime_error(task.error());
        got.push_back(task->payload);

        co_await sleep_for(3 * SHORT_IDLE);  // the task runs; nothing reads
        if (auto sent = co_await (*socket)->send_text("answer"); !sent)
            throw std::runtime_error(sent.error());

        std::optional<Result<net::WsIncoming>> next;
        auto receive_next = [](std::shared_ptr<net::WebSocket> socket,
                               std::optional<Result<net::WsIncoming>>& next) -> asio::awaitable<void> {
            next.emplace(co_await socket->receive());
        };
        auto quiet_master = [](test::FakeMaster& master) -> asio::awaitable<void> {
            co_await sleep_for(3 * SHORT_IDLE);
            master.send_text("next");
        };
        co_await (receive_next(*socket, next) && quiet_master(master));
        got.push_back(next->ok() ? (*next)->payload : "failed: " + next->error());
        co_await (*socket)->close();
    }(master.url(), master, got));

    EXPECT_EQ(got, (std::vector<std::string>{"task", "next"}));
    EXPECT_EQ(master.record().texts, std::vector<std::string>{"answer"});
    // The quiet stretch was bridged by pings the master answered.
    EXPECT_FALSE(master.record().pings.empty());
}

}  // namespace
}  // namespace tarnevo

#endif
