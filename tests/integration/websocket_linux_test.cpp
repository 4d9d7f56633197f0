// What only the Linux WebSocket client does itself: TLS verification (on
// Windows it belongs to WinHTTP and the system's settings), and a handshake
// with nothing but the headers the protocol requires (WinHTTP adds its own).
#ifndef _WIN32

#include "core/app_state.hpp"
#include "net/websocket.hpp"
#include "support/async.hpp"
#include "support/fake_master.hpp"
#include "support/host_test_env.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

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

const std::string TLS_FIXTURES = std::string(TARNEVO_TEST_FIXTURES) + "/tls";
const HttpClientSettings SETTINGS;

// Speaks wss on an accepted socket with a fixture certificate (`name`.pem and
// .key): sends "secure", then waits for the desk's Close. A failed handshake
// just ends. server.pem names localhost and 127.0.0.1 and chains to ca.pem;
// other_name.pem is its own root and names only other.tarnevo.test.
void serve_wss_once(tcp::socket& socket, const std::string& name) {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(TLS_FIXTURES + "/" + name + ".pem");
    context.use_private_key_file(TLS_FIXTURES + "/" + name + ".key", ssl::context::pem);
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
         {Case{"trusted, address", "server", TLS_FIXTURES + "/ca.pem", "127.0.0.1", true},
          Case{"trusted, name", "server", TLS_FIXTURES + "/ca.pem", "localhost", true},
          Case{"trusted, naming another host", "other_name", TLS_FIXTURES + "/other_name.pem", "127.0.0.1",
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

}  // namespace
}  // namespace tarnevo

#endif
