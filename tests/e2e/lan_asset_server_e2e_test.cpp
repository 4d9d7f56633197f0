// The real client program's LAN asset server, attacked the way a broken or
// hostile machine on the café's LAN can: downloads dropped part-way and a
// flood of idle connections. Each test runs the client in a network
// namespace of its own, so its fixed port is never shared with a client
// another test runs at the same time; the flood comes from a neighbour
// namespace linked to it, standing for another machine.

#include "cas/beacon.hpp"
#include "cas/fetch.hpp"
#include "cas/store.hpp"
#include "host/crypto.hpp"
#include "json/record.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"
#include "state/config.hpp"
#include "support/async.hpp"
#include "support/client_under_test.hpp"
#include "support/descriptor_limit.hpp"
#include "support/host_test_env.hpp"
#include "support/network_namespace.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string CAFE = "cafe-lan";
const std::string TOKEN = "tarnevo_sk_lan_e2e";

// Signs the desk in (a plain token in its configuration, a service nobody
// answers for) and puts `content` in its cache. Returns the asset's digest.
std::string sign_in_and_hold(test::ClientUnderTest& client, const std::string& content) {
    ClientConfig config = default_config("desk", "");
    config.auth_token = TOKEN;
    config.cafe_id = CAFE;
    config.api_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
    const fs::path data = client.data_folder();
    fs::create_directories(data / "cache");
    std::ofstream(data / "config.json", std::ios::binary) << json::to_pretty(config);
    const std::string digest = host::sha256_hex(content);
    std::ofstream(data / "cache" / (digest + ".bin"), std::ios::binary) << content;
    return digest;
}

std::string proof_for(const std::string& digest) {
    return cas::cas_auth_digest(CAFE, digest, host::sha256_hex(TOKEN));
}

// Fetches the asset the way a neighbouring desk of the same café does, with
// the client at `addr` as its only peer.
Result<cas::FetchedAsset> fetch_as_neighbour(const test::TempDir& dir, const std::string& addr,
                                             const std::string& digest) {
    cas::CasStore store(dir.path() / "neighbour-cache", CAFE, host::sha256_hex(TOKEN));
    store.peers[addr] = cas::LanPeer{addr, {digest}, unix_now()};
    static const net::HttpClientSettings settings;
    auto client = net::make_http_client(&settings);
    if (!client) return fail(client.error());
    return test::run_async(cas::cas_fetch_asset(**client, store, digest, ""));
}

// The server starts with the client's engine, around the time the boot page
// opens; give it a moment to listen.
void connect_when_listening(tcp::socket& socket, const tcp::endpoint& server) {
    boost::system::error_code ec;
    const bool connected = test::wait_until(
        [&] {
            socket.close(ec);
            socket.connect(server, ec);
            return !ec;
        },
        30s);
    if (!connected) throw boost::system::system_error(ec, "connect to the asset server");
}

enum class Leaves { before_the_answer, mid_body, mid_body_after_half_close };

// A neighbour that asks for the asset with the right proof and goes away
// before it has it all: a download that timed out on its side, or a peer
// that just drops the connection.
void drop_download(const std::string& digest, Leaves how) {
    asio::io_context io;
    tcp::socket socket(io);
    connect_when_listening(socket,
                           tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), cas::LAN_ASSET_PORT));
    // What goes wrong on the way is the client's to survive, not the test's to report.
    boost::system::error_code ec;
    asio::write(socket,
                asio::buffer("GET /lan/asset/" + digest + " HTTP/1.1\r\nHost: desk\r\n" +
                             std::string(cas::CAS_AUTH_HEADER) + ": " + proof_for(digest) + "\r\n\r\n"),
                ec);
    if (how != Leaves::mid_body) socket.shutdown(tcp::socket::shutdown_send, ec);
    if (how != Leaves::before_the_answer) {
        std::vector<char> some(256 * 1024);
        asio::read(socket, asio::buffer(some), ec);
    }
    socket.close(ec);
}

TEST(LanAssetServerEndToEnd, PeersThatDropADownloadCostTheClientNothing) {
    test::OwnNetwork own;
    if (!own.failure().empty()) GTEST_SKIP() << "no network namespace of its own: " << own.failure();
    test::TempDir dir;
    test::ClientUnderTest client;
    // Far more than the socket buffers hold, so the server is still sending when the peer goes.
    std::string content(64 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 / 7);
    const std::string digest = sign_in_and_hold(client, content);
    ASSERT_TRUE(client.start());

    struct Case {
        const char* name;
        Leaves how;
    };
    for (const Case& c :
         {Case{"gone before the answer", Leaves::before_the_answer}, Case{"gone mid-body", Leaves::mid_body},
          Case{"half-closed, then gone mid-body", Leaves::mid_body_after_half_close}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(client.process().wait(0ms)) << "the client ended";
        drop_download(digest, c.how);
    }
    // A whole download takes longer than any of the dropped ones took to fail.
    auto fetched = fetch_as_neighbour(dir, "127.0.0.1:" + std::to_string(cas::LAN_ASSET_PORT), digest);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "lan_peer");
    EXPECT_EQ(fs::file_size(fetched->path), content.size());
    EXPECT_FALSE(client.process().wait(0ms)) << "the client ended";
    EXPECT_EQ(client.call(http::verb::get, "/local/state").result(), http::status::ok);
    EXPECT_EQ(client.quit(), 0);
}

TEST(LanAssetServerEndToEnd, AConnectionFloodFromANeighbourLeavesTheLocalApiAndTheAssetServerAnswering) {
    // More idle connections than a desktop session's 1024 descriptors.
    constexpr std::size_t FLOOD = 1100;
    test::OwnNetwork own;
    if (!own.failure().empty()) GTEST_SKIP() << "no network namespace of its own: " << own.failure();
    test::NeighbourNetwork neighbour;
    if (!neighbour.failure().empty()) GTEST_SKIP() << "no neighbour namespace: " << neighbour.failure();
    test::ScopedDescriptorLimit room_for_the_flood(FLOOD + 1024);
    if (!room_for_the_flood.failure().empty()) GTEST_SKIP() << room_for_the_flood.failure();

    test::ClientUnderTest client;
    const std::string content = "a scene the neighbours share";
    const std::string digest = sign_in_and_hold(client, content);
    {
        // The limit a desktop session starts the client with.
        test::ScopedDescriptorLimit desktop(1024);
        ASSERT_TRUE(desktop.failure().empty()) << desktop.failure();
        ASSERT_TRUE(client.start());
    }
    const tcp::endpoint server(asio::ip::make_address_v4(test::NeighbourNetwork::LOCAL_ADDRESS),
                               cas::LAN_ASSET_PORT);
    {
        asio::io_context io;
        tcp::socket probe(io);
        connect_when_listening(probe, server);
    }

    // Connections that never send a byte, all from the neighbour's one address.
    asio::io_context io;
    std::vector<tcp::socket> flood;
    neighbour.run_inside([&] {
        for (std::size_t i = 0; i < FLOOD; ++i) flood.emplace_back(io).open(tcp::v4());
    });
    for (tcp::socket& socket : flood) socket.async_connect(server, [](const boost::system::error_code&) {});
    io.run_for(60s);

    // A desk of the café asks from this side's address. The server takes
    // connections in the order they came: once this one is answered, every
    // connection of the flood has been taken or turned away. Its time-out
    // is an upper bound only, but shorter than the minute the flood's
    // connections could hold the server before.
    static const net::HttpClientSettings settings;
    auto http_client = net::make_http_client(&settings);
    ASSERT_TRUE(http_client.ok()) << http_client.error();
    net::HttpRequest ask{"GET",
                         "http://" + server.address().to_string() + ":" + std::to_string(server.port()) +
                             "/lan/asset/" + digest,
                         {{std::string(cas::CAS_AUTH_HEADER), proof_for(digest)}},
                         "",
                         30s};
    auto answer = test::run_async((*http_client)->request(std::move(ask)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, content);
    auto state = client.call(http::verb::get, "/local/state");
    EXPECT_EQ(state.result(), http::status::ok);
    EXPECT_FALSE(client.process().wait(0ms)) << "the client ended";
    EXPECT_EQ(client.quit(), 0);
}

}  // namespace
}  // namespace tarnevo
