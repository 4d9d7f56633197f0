// Two desks in one process, each with its own cache folder, asset server and
// beacon socket on loopback: assets travel between them the way they do
// across a café, and fall back to a stand-in internet server. Runs under
// Wine too, where the HTTP client is WinHTTP.

#include "base/text.hpp"
#include "cas/beacon_loops.hpp"
#include "cas/fetch.hpp"
#include "cas/lan_server.hpp"
#include "cas/store.hpp"
#include "host/crypto.hpp"
#include "net/http_client.hpp"
#include "net/listener.hpp"
#include "state/app_state.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;

const asio::ip::address_v4 LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

// The asset servers, beacon tasks and fetches of every desk run here.
class Runtime {
public:
    Runtime() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::io_context& io() { return io_; }
    // Every desk's beacons go out on this one strand, in the order the test
    // asked for them, so a later beacon can serve as a barrier for an
    // earlier one.
    const asio::strand<asio::io_context::executor_type>& beacons() const { return beacons_; }

    // On a strand of its own, as the client runs a task: a fetch's streams
    // must not see their deadline handlers run beside their other steps.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        auto wrapped = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
        asio::co_spawn(asio::make_strand(io_), wrapped(), asio::use_future).get();
        return std::move(*result);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::strand<asio::io_context::executor_type> beacons_{asio::make_strand(io_)};
    std::vector<std::thread> threads_;
};

class Desk {
public:
    Desk(Runtime& runtime, const std::string& cafe_id, const std::string& token)
        : runtime_(runtime),
          store_(std::make_shared<cas::CasStore>(dir_.path() / "cache", cafe_id, host::sha256_hex(token))) {
        auto listener = net::open_listener(runtime.io().get_executor(), tcp::endpoint(LOOPBACK, 0),
                                           net::PortRebind::at_once);
        asset_port_ = listener->local_endpoint().port();
        asio::co_spawn(runtime.io(), cas::serve_lan_assets(store_, std::move(*listener), never()),
                       asio::detached);
        udp::socket beacons(runtime.io(), udp::endpoint(LOOPBACK, 0));
        beacon_port_ = beacons.local_endpoint().port();
        asio::co_spawn(runtime.io(), cas::listen_for_beacons(store_, std::move(beacons)), asio::detached);
    }

    // Tells `other` what this desk holds, every beacon period, as a broadcast would.
    void announce_to(const Desk& other) {
        asio::co_spawn(
            runtime_.beacons(),
            cas::cas_beacon_sender(store_, udp::endpoint(LOOPBACK, other.beacon_port_), asset_port_),
            asio::detached);
    }

    std::string hold(const std::string& content) {
        const std::string digest = host::sha256_hex(content);
        EXPECT_TRUE(cas::store_verified(store_->root / (digest + ".bin"), content, digest).ok());
        return digest;
    }

    // A peer entry exactly as a beacon from `addr` announcing `digests` leaves it.
    void hear_of(const std::string& addr, cas::DigestSet digests) {
        std::lock_guard lock(store_->mutex);
        store_->peers[addr] = cas::LanPeer{addr, std::move(digests), unix_now()};
    }

    bool wait_for_peer_holding(const std::string& digest) {
        return test::wait_until(
            [&] {
                std::lock_guard lock(store_->mutex);
                for (const auto& [addr, peer] : store_->peers) {
                    if (peer.assets.contains(digest)) return true;
                }
                return false;
            },
            10s);
    }

    Result<cas::FetchedAsset> fetch(const std::string& digest, const std::string& url = "",
                                    std::chrono::milliseconds lan_budget = cas::LAN_FETCH_BUDGET) {
        static const net::HttpClientSettings settings;
        auto client = net::make_http_client(&settings);
        EXPECT_TRUE(client.ok());
        return runtime_.run(cas::cas_fetch_asset(**client, *store_, digest, url, lan_budget));
    }

    struct Counters {
        std::uint64_t local = 0, lan = 0, wan = 0;
        bool operator==(const Counters&) const = default;
    };
    Counters counters() {
        std::lock_guard lock(store_->mutex);
        return {store_->local_hits, store_->lan_hits, store_->wan_downloads};
    }

    cas::CasStore& store() { return *store_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(asset_port_); }
    std::uint16_t beacon_port() const { return beacon_port_; }

private:
    static asio::awaitable<void> never() {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
    }

    Runtime& runtime_;
    test::TempDir dir_;
    std::shared_ptr<cas::CasStore> store_;
    std::uint16_t asset_port_ = 0;
    std::uint16_t beacon_port_ = 0;
};

void PrintTo(const Desk::Counters& c, std::ostream* os) {
    *os << "{local " << c.local << ", lan " << c.lan << ", wan " << c.wan << "}";
}

class AssetSharing : public ::testing::Test {
protected:
    Runtime runtime;
};

TEST_F(AssetSharing, ADeskFetchesFromTheNeighbourThatAnnouncedItThenFromItsOwnCache) {
    Desk a(runtime, "my-cafe", "token-1");
    Desk b(runtime, "my-cafe", "token-1");
    const std::string content = "scene bytes " + std::string(100000, 's');
    const std::string digest = a.hold(content);
    a.announce_to(b);
    ASSERT_TRUE(b.wait_for_peer_holding(digest));

    auto fetched = b.fetch(digest);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "lan_peer");
    EXPECT_EQ(fetched->path, b.store().root / (digest + ".bin"));
    EXPECT_EQ(test::read_file(fetched->path), content);
    EXPECT_EQ(b.counters(), (Desk::Counters{0, 1, 0}));

    // Asked in upper case, the same asset is now local.
    auto again = b.fetch(ascii_upper(digest));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->source, "local_cas");
    EXPECT_EQ(b.counters(), (Desk::Counters{1, 1, 0}));
    EXPECT_EQ(a.counters(), (Desk::Counters{}));
}

TEST_F(AssetSharing, APeerThatRefusesTheProofIsPassedOverForTheInternet) {
    Desk a(runtime, "my-cafe", "token-1");
    Desk b(runtime, "my-cafe", "another token");
    const std::string content = "project file";
    const std::string digest = a.hold(content);
    a.announce_to(b);
    ASSERT_TRUE(b.wait_for_peer_holding(digest));
    RawHttpServer internet(
        [&](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(200, content)); });

    auto fetched = b.fetch(digest, internet.url("/assets/project"));
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "wan");
    EXPECT_EQ(test::read_file(fetched->path), content);
    EXPECT_EQ(b.counters(), (Desk::Counters{0, 0, 1}));
    ASSERT_EQ(internet.received().size(), 1u);
    // What the peer said to B's proof: a plain 403.
    static const net::HttpClientSettings settings;
    auto client = *net::make_http_client(&settings);
    const std::string wrong_proof =
        cas::cas_auth_digest("my-cafe", digest, host::sha256_hex("another token"));
    net::HttpRequest ask{"GET",
                         "http://" + a.addr() + "/lan/asset/" + digest,
                         {{std::string(cas::CAS_AUTH_HEADER), wrong_proof}},
                         "",
                         {}};
    auto refused = runtime.run(client->request(std::move(ask)));
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body, "");
}

TEST_F(AssetSharing, TheProofDoesNotFollowARedirectToAnotherOrigin) {
    Desk b(runtime, "my-cafe", "token-1");
    const std::string content = "scene moved elsewhere";
    const std::string digest = host::sha256_hex(content);
    RawHttpServer elsewhere(
        [&](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(200, content)); });
    RawHttpServer peer([&](const RawRequest&, tcp::socket& s) {
        test::write_raw(s, http_answer(307, "", "Location: " + elsewhere.url("/moved") + "\r\n"));
    });
    const std::string peer_addr = "127.0.0.1:" + std::to_string(peer.port());
    b.hear_of(peer_addr, {digest});

    auto fetched = b.fetch(digest);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "lan_peer");
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_FALSE(peer.received()[0].header(std::string(cas::CAS_AUTH_HEADER)).empty());
    ASSERT_EQ(elsewhere.received().size(), 1u);
    EXPECT_EQ(elsewhere.received()[0].header(std::string(cas::CAS_AUTH_HEADER)), "");
}

TEST_F(AssetSharing, TamperedContentIsRefusedAndNothingIsStored) {
    Desk b(runtime, "my-cafe", "token-1");
    const std::string digest = host::sha256_hex("the real scene");
    const std::string tampered = "something else";
    RawHttpServer liar(
        [&](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(200, tampered)); });
    b.hear_of("127.0.0.1:" + std::to_string(liar.port()), {digest});

    auto fetched = b.fetch(digest, liar.url("/scene"));
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), "sha256 mismatch: expected " + digest + ", got " + host::sha256_hex(tampered));
    // Both the peer and the internet were asked, and neither left a file behind.
    EXPECT_EQ(liar.received().size(), 2u);
    EXPECT_TRUE(files_in(b.store().root).empty());
    EXPECT_EQ(b.counters(), (Desk::Counters{}));
}

TEST_F(AssetSharing, InternetFailuresNameTheirCause) {
    Desk b(runtime, "my-cafe", "token-1");
    const std::string digest = host::sha256_hex("asset");
    RawHttpServer missing(
        [](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(404, "no")); });
    RawHttpServer cut([](const RawRequest&, tcp::socket& s) {
        test::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
    });
    std::string closed_url;
    {
        RawHttpServer gone([](const RawRequest&, tcp::socket&) {});
        closed_url = gone.url("/asset");
    }
    struct Case {
        std::string digest;
        std::string url;
        std::string error_start;
    };
    for (const Case& c : {Case{digest, missing.url("/asset"), "wan download HTTP 404"},
                          Case{digest, cut.url("/asset"), "wan body failed: "},
                          Case{digest, closed_url, "wan download failed: "},
                          Case{digest, "", "asset missing from LAN CAS and no WAN URL provided"},
                          Case{digest.substr(1), missing.url("/asset"), "invalid asset sha256"}}) {
        auto fetched = b.fetch(c.digest, c.url);
        ASSERT_FALSE(fetched.ok()) << c.error_start;
        EXPECT_EQ(fetched.error().substr(0, c.error_start.size()), c.error_start) << fetched.error();
        // The exact texts where the whole message is fixed.
        if (c.error_start.back() != ' ') {
            EXPECT_EQ(fetched.error(), c.error_start);
        }
    }
    EXPECT_TRUE(files_in(b.store().root).empty());
    EXPECT_EQ(b.counters(), (Desk::Counters{}));
}

TEST_F(AssetSharing, ASignedOutDeskServesNoDeskAndAsksNoPeer) {
    // Signed out: their proofs are made of public values only.
    Desk out(runtime, "my-cafe", "");
    Desk also_out(runtime, "my-cafe", "");
    const std::string content = "a customer's scene, kept after sign-out";
    const std::string digest = out.hold(content);

    static const net::HttpClientSettings settings;
    auto client = *net::make_http_client(&settings);
    const std::string empty_token_proof = cas::cas_auth_digest("my-cafe", digest, host::sha256_hex(""));
    net::HttpRequest ask{"GET",
                         "http://" + out.addr() + "/lan/asset/" + digest,
                         {{std::string(cas::CAS_AUTH_HEADER), empty_token_proof}},
                         "",
                         {}};
    auto refused = runtime.run(client->request(std::move(ask)));
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body, "");

    // A peer that would hand the asset over is never asked: the internet is.
    // Peers come first, so by the internet's answer any question to it would show.
    RawHttpServer willing(
        [&](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(200, content)); });
    RawHttpServer internet(
        [&](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(200, content)); });
    also_out.hear_of("127.0.0.1:" + std::to_string(willing.port()), {digest});
    also_out.hear_of(out.addr(), {digest});
    auto fetched = also_out.fetch(digest, internet.url("/scene"));
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "wan");
    EXPECT_EQ(internet.received().size(), 1u);
    EXPECT_TRUE(willing.received().empty());
    EXPECT_EQ(also_out.counters(), (Desk::Counters{0, 0, 1}));
}

TEST_F(AssetSharing, SilentPeersCostAFetchNoMoreThanItsLanBudget) {
    Desk b(runtime, "my-cafe", "token-1");
    const std::string content = "scene";
    const std::string digest = host::sha256_hex(content);
    // One LAN host posing as several peers, each taking the connection and never answering.
    std::vector<std::unique_ptr<RawHttpServer>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<RawHttpServer>(
            [](const RawRequest&, tcp::socket& s) { test::wait_for_client_to_leave(s); }));
        b.hear_of("127.0.0.1:" + std::to_string(silent.back()->port()), {digest});
    }
    RawHttpServer internet(
        [&](const RawRequest&, tcp::socket& s) { test::write_raw(s, http_answer(200, content)); });
    const auto budget = 500ms;
    // An upper bound only; without a budget each silent peer cost a whole minute.
    const auto bound = budget + 30s;

    const auto started = std::chrono::steady_clock::now();
    auto fetched = b.fetch(digest, internet.url("/scene"), budget);
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->source, "wan");

    // Without a URL the fetch ends with the same words as ever, just as soon.
    std::filesystem::remove(fetched->path);
    const auto again = std::chrono::steady_clock::now();
    auto missing = b.fetch(digest, "", budget);
    EXPECT_LT(std::chrono::steady_clock::now() - again, bound);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "asset missing from LAN CAS and no WAN URL provided");
}

TEST_F(AssetSharing, ABeaconAnnouncesTheSmallest64DigestsAndOnlyWithinTheCafe) {
    Desk a(runtime, "my-cafe", "token-1");
    Desk b(runtime, "my-cafe", "token-1");
    Desk elsewhere(runtime, "other-cafe", "token-1");
    std::vector<std::string> digests;
    for (int i = 0; i < 100; ++i) digests.push_back(a.hold("asset " + std::to_string(i)));
    std::sort(digests.begin(), digests.end());
    a.announce_to(b);
    a.announce_to(elsewhere);
    // Sent after a's beacon to the other café, from a desk of that café: once
    // it is recorded, a's beacon has been heard there too.
    Desk neighbour(runtime, "other-cafe", "token-1");
    const std::string sentinel = neighbour.hold("sentinel");
    neighbour.announce_to(elsewhere);
    ASSERT_TRUE(b.wait_for_peer_holding(digests[0]));
    ASSERT_TRUE(elsewhere.wait_for_peer_holding(sentinel));

    std::lock_guard lock(b.store().mutex);
    ASSERT_EQ(b.store().peers.size(), 1u);
    const cas::LanPeer& peer = b.store().peers.begin()->second;
    EXPECT_EQ(peer.addr, a.addr());
    EXPECT_EQ(peer.assets.texts(), std::set<std::string>(digests.begin(), digests.begin() + 64));
    std::lock_guard other_lock(elsewhere.store().mutex);
    ASSERT_EQ(elsewhere.store().peers.size(), 1u);
    EXPECT_EQ(elsewhere.store().peers.begin()->second.addr, neighbour.addr());
}

TEST_F(AssetSharing, ADatagramLongerThanAnyBeaconIsDroppedAndTheListenerHearsOn) {
    Desk a(runtime, "my-cafe", "token-1");
    Desk b(runtime, "my-cafe", "token-1");
    const std::string digest = a.hold("announced");
    // A beacon of this café padded past the largest one a desk sends: cut to
    // the beacon size it would still read as JSON.
    std::string padded = *cas::build_cas_beacon("my-cafe", {host::sha256_hex("padded")}, 1234);
    padded.append(cas::CAS_BEACON_BUFFER_BYTES + 1000, ' ');
    asio::io_context own;
    udp::socket sender(own, udp::endpoint(LOOPBACK, 0));
    sender.send_to(asio::buffer(padded), udp::endpoint(LOOPBACK, b.beacon_port()));
    a.announce_to(b);  // sent after it, so once it is heard the padded one was handled

    ASSERT_TRUE(b.wait_for_peer_holding(digest));
    std::lock_guard lock(b.store().mutex);
    ASSERT_EQ(b.store().peers.size(), 1u);
    EXPECT_EQ(b.store().peers.begin()->second.addr, a.addr());
}

}  // namespace
}  // namespace tarnevo
