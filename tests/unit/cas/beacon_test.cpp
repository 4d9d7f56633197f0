#include "cas/beacon.hpp"
#include "base/text.hpp"
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo::cas {
namespace {

std::string digest(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

TEST(CasBeaconBuildTest, FirstSixtyFourDigestsCompactSortedKeys) {
    std::vector<std::string> hashes;
    for (int i = 0; i < 100; ++i) hashes.push_back(digest(i));
    auto beacon = build_cas_beacon("cafe-1", hashes);
    ASSERT_TRUE(beacon.has_value());
    std::string expected = "{\"assets\":[";
    for (int i = 0; i < 64; ++i) expected += (i ? ",\"" : "\"") + digest(i) + "\"";
    expected += "],\"cafe_id\":\"cafe-1\",\"magic\":\"tarnevo_cas_v1\",\"port\":41974}";
    EXPECT_EQ(*beacon, expected);
    EXPECT_LT(beacon->size(), CAS_BEACON_BUFFER_BYTES);

    EXPECT_EQ(
        build_cas_beacon("c", {digest(7)}),
        "{\"assets\":[\"" + digest(7) + "\"],\"cafe_id\":\"c\",\"magic\":\"tarnevo_cas_v1\",\"port\":41974}");
    EXPECT_FALSE(build_cas_beacon("", {digest(1)}).has_value());
    EXPECT_FALSE(build_cas_beacon("cafe", {}).has_value());
}

TEST(CasBeaconBuildTest, RoundTripsThroughTheParser) {
    auto beacon = build_cas_beacon("caf\xC3\xA9 \"x\"", {digest(1), digest(2)});
    ASSERT_TRUE(beacon.has_value());
    auto heard = parse_cas_beacon(*beacon, "10.0.0.5");
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->cafe_id, "caf\xC3\xA9 \"x\"");
    EXPECT_EQ(heard->addr, "10.0.0.5:41974");
    EXPECT_EQ(heard->assets, (std::set<std::string>{digest(1), digest(2)}));
}

TEST(CasBeaconParseTest, Table) {
    const std::string d = digest(0xabc);
    const std::string upper = ascii_upper(d);
    const std::string head = R"({"magic":"tarnevo_cas_v1","cafe_id":"cafe")";
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<std::string> addr;  // none: ignored
        std::set<std::string> assets;
    };
    const Case cases[] = {
        {"port taken modulo 65536", head + R"(,"port":65616})", "192.0.2.7:80", {}},
        {"port 65536 wraps to 0", head + R"(,"port":65536})", "192.0.2.7:0", {}},
        {"negative port", head + R"(,"port":-1})", "192.0.2.7:41974", {}},
        {"string port", head + R"(,"port":"41974"})", "192.0.2.7:41974", {}},
        {"string port not used", head + R"(,"port":"80"})", "192.0.2.7:41974", {}},
        {"fractional port", head + R"(,"port":80.5})", "192.0.2.7:41974", {}},
        {"whole-valued fraction", head + R"(,"port":80.0})", "192.0.2.7:41974", {}},
        {"huge port", head + R"(,"port":1e30})", "192.0.2.7:41974", {}},
        {"missing port", head + "}", "192.0.2.7:41974", {}},
        {"mixed assets",
         head + R"(,"port":5000,"assets":[1,")" + upper + R"(",")" + d.substr(1) + R"(",null,")" + d +
             R"(",{"a":1}]})",
         "192.0.2.7:5000",
         {d}},
        {"assets not an array", head + R"(,"assets":")" + d + R"("})", "192.0.2.7:41974", {}},
        {"bad magic case", R"({"magic":"TARNEVO_CAS_V1","cafe_id":"cafe"})", std::nullopt, {}},
        {"no magic", R"({"cafe_id":"cafe"})", std::nullopt, {}},
        {"numeric cafe id", R"({"magic":"tarnevo_cas_v1","cafe_id":7})", std::nullopt, {}},
        {"not an object", R"(["tarnevo_cas_v1"])", std::nullopt, {}},
        {"not JSON", "tarnevo_cas_v1", std::nullopt, {}},
        {"truncated", head, std::nullopt, {}},
        {"empty datagram", "", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto heard = parse_cas_beacon(c.datagram, "192.0.2.7");
        if (!c.addr) {
            EXPECT_FALSE(heard.has_value());
            continue;
        }
        ASSERT_TRUE(heard.has_value());
        EXPECT_EQ(heard->addr, *c.addr);
        EXPECT_EQ(heard->assets, c.assets);
        EXPECT_EQ(heard->cafe_id, "cafe");
    }
}

TEST(CasBeaconRecordTest, CafeMustMatchExactlyAndEntriesAreReplacedWhole) {
    PeerTable peers;
    auto heard = [](std::string cafe, std::set<std::string> assets) {
        return BeaconHeard{std::move(cafe), "192.0.2.7:41974", std::move(assets)};
    };
    EXPECT_FALSE(record_beacon(peers, "cafe", heard("Cafe", {digest(1)}), 100));
    EXPECT_FALSE(record_beacon(peers, "", heard("", {digest(1)}), 100));
    EXPECT_TRUE(peers.empty());

    EXPECT_TRUE(record_beacon(peers, "cafe", heard("cafe", {digest(1)}), 100));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.at("192.0.2.7:41974").assets, (std::set<std::string>{digest(1)}));

    EXPECT_TRUE(record_beacon(peers, "cafe", heard("cafe", {}), 130));
    const LanPeer& peer = peers.at("192.0.2.7:41974");
    EXPECT_EQ(peer.addr, "192.0.2.7:41974");
    EXPECT_TRUE(peer.assets.empty());
    EXPECT_EQ(peer.last_seen, 130u);
}

std::string addr_of(std::uint32_t n) {
    return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255) + ":41974";
}

TEST(CasBeaconPruneTest, FloodFromManyAddressesStaysBounded) {
    PeerTable peers;
    const std::uint64_t start = 1'000'000;
    // One new sender a second for well over the prune age: the bound is
    // crossed again and again and the silent senders go each time.
    const std::uint32_t senders = 5000;
    std::size_t largest = 0;
    for (std::uint32_t i = 0; i < senders; ++i) {
        record_beacon(peers, "cafe", BeaconHeard{"cafe", addr_of(i), {digest(1)}}, start + i);
        largest = std::max(largest, peers.size());
    }
    EXPECT_LE(largest, PEER_TABLE_PRUNE_ABOVE + 1);
    // Everyone heard in the last 45 s is still there for the fetch chain.
    for (std::uint32_t i = senders - 46; i < senders; ++i) EXPECT_TRUE(peers.count(addr_of(i))) << i;
}

// One host can announce any number of ports, all within seconds.
TEST(CasBeaconPruneTest, FastFloodIsCappedAndOnlyStaleEntriesMakeRoom) {
    PeerTable peers;
    const std::uint64_t start = 1'000'000;
    const std::uint32_t senders = 6000;
    for (std::uint32_t i = 0; i < senders; ++i) {
        record_beacon(peers, "cafe", BeaconHeard{"cafe", addr_of(i), {digest(1)}}, start + i / 1000);
    }
    EXPECT_EQ(peers.size(), PEER_TABLE_HARD_LIMIT);
    // The first to arrive are the ones kept: a full table of fresh peers turns newcomers away...
    EXPECT_TRUE(peers.count(addr_of(0)));
    EXPECT_FALSE(peers.count(addr_of(senders - 1)));
    // ...while a peer already known still gets its update.
    EXPECT_TRUE(record_beacon(peers, "cafe", BeaconHeard{"cafe", addr_of(0), {}}, start + 30));
    EXPECT_TRUE(peers.at(addr_of(0)).assets.empty());

    // Once the flood has gone quiet past freshness, a real peer gets in again.
    const std::uint64_t later = start + 30 + PEER_FRESH_SECS + 1;
    EXPECT_TRUE(record_beacon(peers, "cafe", BeaconHeard{"cafe", "192.168.1.20:41974", {digest(2)}}, later));
    EXPECT_TRUE(peers.count("192.168.1.20:41974"));
    EXPECT_LE(peers.size(), PEER_TABLE_HARD_LIMIT);
}

TEST(CasBeaconPruneTest, SmallTablesAndRecentPeersAreNeverPruned) {
    struct Case {
        const char* name;
        std::size_t entries;
        std::uint64_t age;
        std::size_t left;
    };
    const Case cases[] = {
        {"at the bound, all old", PEER_TABLE_PRUNE_ABOVE, 10'000, PEER_TABLE_PRUNE_ABOVE},
        {"over the bound, all old", PEER_TABLE_PRUNE_ABOVE + 1, PEER_PRUNE_AGE_SECS, 0},
        {"over the bound, just under the age", PEER_TABLE_PRUNE_ABOVE + 1, PEER_PRUNE_AGE_SECS - 1,
         PEER_TABLE_PRUNE_ABOVE + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTable peers;
        const std::uint64_t now = 100'000;
        for (std::uint32_t i = 0; i < c.entries; ++i) {
            peers[addr_of(i)] = LanPeer{addr_of(i), {}, now - c.age};
        }
        prune_peer_table(peers, now);
        EXPECT_EQ(peers.size(), c.left);
    }
}

}  // namespace
}  // namespace tarnevo::cas
