/*
 * Follows a beacon from its JSON text to the table of peers and the lookup of who holds a digest.
 * build_cas_beacon writes the text, parse_cas_beacon joins its port to the sender's IP address and
 * filters the digests, and record_beacon stores the result under that address if the café matches.
 * The later tests flood the table to check its two bounds, one that lets old entries go and a hard
 * limit. Time is passed in as plain seconds, so no test waits for a clock.
 */
#include "cas/beacon.hpp"
#include "base/text.hpp"
#include "cas/fetch.hpp"
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo::cas {
namespace {

// Gives n as 64 lowercase hex digits with leading zeros, so digest(0xabc) ends in "abc". The fixed
// width makes text order follow numeric order; the 65th byte of the buffer is for the terminating
// NUL.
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
    // With 64 digests this beacon is 4357 bytes long: 11 for the opening, 64 * 67 - 1 = 4287 for
    // the quoted digests and their commas, 59 for the rest. A longer café id adds to that.
    EXPECT_LT(beacon->size(), CAS_BEACON_BUFFER_BYTES);

    EXPECT_EQ(
        build_cas_beacon("c", {digest(7)}),
        "{\"assets\":[\"" + digest(7) + "\"],\"cafe_id\":\"c\",\"magic\":\"tarnevo_cas_v1\",\"port\":41974}");
    // A beacon without a café id or without a digest is not built at all.
    EXPECT_FALSE(build_cas_beacon("", {digest(1)}).has_value());
    EXPECT_FALSE(build_cas_beacon("cafe", {}).has_value());
}

TEST(CasBeaconBuildTest, RoundTripsThroughTheParser) {
    // The quotes in the id have to be escaped on the way out and restored on the way in, and the
    // two-byte é must survive.
    auto beacon = build_cas_beacon("caf\xC3\xA9 \"x\"", {digest(1), digest(2)});
    ASSERT_TRUE(beacon.has_value());
    auto heard = parse_cas_beacon(*beacon, "10.0.0.5");
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->cafe_id, "caf\xC3\xA9 \"x\"");
    EXPECT_EQ(heard->addr, "10.0.0.5:41974");
    EXPECT_EQ(heard->assets.texts(), (std::set<std::string>{digest(1), digest(2)}));
}

// The body of a beacon of café "cafe" announcing `digests` (any number) and `port`.
std::string beacon_of(const std::vector<std::string>& digests, std::uint32_t port) {
    // Put together by hand, because build_cas_beacon stops at 64 digests and takes no port, while
    // the parser has to cope with more digests and other ports.
    std::string datagram = "{\"assets\":[";
    for (std::size_t i = 0; i < digests.size(); ++i) datagram += (i ? ",\"" : "\"") + digests[i] + "\"";
    return datagram + "],\"cafe_id\":\"cafe\",\"magic\":\"tarnevo_cas_v1\",\"port\":" + std::to_string(port) +
           "}";
}

// `count` digests from `first` on, in the order given.
std::vector<std::string> digests_from(int first, int count) {
    std::vector<std::string> digests;
    for (int i = first; i < first + count; ++i) digests.push_back(digest(i));
    return digests;
}

std::set<std::string> text_set(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

TEST(CasBeaconParseTest, Table) {
    const std::string d = digest(0xabc);
    const std::string upper = ascii_upper(d);
    // Left without its closing brace so that each row can add fields; the "truncated" row uses it
    // as it is.
    const std::string head = R"({"magic":"tarnevo_cas_v1","cafe_id":"cafe")";
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<std::string> addr;  // none: ignored
        std::set<std::string> assets;
    };
    // An integer port is reduced modulo 65536, so 65616 becomes 80. A negative, fractional, huge,
    // missing or string port falls back to 41974, and so does 80.0, although its value is whole.
    // Bad entries in assets are skipped one by one, whereas a wrong magic or café id discards the
    // whole beacon.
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
        {"more than a desk announces: the first 64", beacon_of(digests_from(1000, 118), 80), "192.0.2.7:80",
         text_set(digests_from(1000, 64))},
        {"duplicates and junk do not count towards the 64",
         beacon_of(
             [] {
                 // Twenty copies of one digest count once and twenty junk entries not at all,
                 // which leaves room for 63 of the 70 that follow. Those are sent in upper case
                 // and expected back in lower case.
                 std::vector<std::string> list(20, digest(5));
                 list.insert(list.end(), 20, "junk");
                 for (const std::string& more : digests_from(10, 70)) list.push_back(ascii_upper(more));
                 return list;
             }(),
             80),
         "192.0.2.7:80",
         [] {
             std::set<std::string> first = text_set(digests_from(10, 63));
             first.insert(digest(5));
             return first;
         }()},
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
        EXPECT_EQ(heard->assets.texts(), c.assets);
        EXPECT_EQ(heard->cafe_id, "cafe");
    }
}

TEST(CasBeaconRecordTest, CafeMustMatchExactlyAndEntriesAreReplacedWhole) {
    PeerTable peers;
    // The address is the same each time, so a second accepted beacon meets the entry of the first.
    auto heard = [](std::string cafe, DigestSet assets) {
        return BeaconHeard{std::move(cafe), "192.0.2.7:41974", std::move(assets)};
    };
    EXPECT_FALSE(record_beacon(peers, "cafe", heard("Cafe", {digest(1)}), 100));
    // An empty café id matches nothing, not even another empty one.
    EXPECT_FALSE(record_beacon(peers, "", heard("", {digest(1)}), 100));
    EXPECT_TRUE(peers.empty());

    EXPECT_TRUE(record_beacon(peers, "cafe", heard("cafe", {digest(1)}), 100));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.at("192.0.2.7:41974").assets.texts(), (std::set<std::string>{digest(1)}));

    // The empty digest set must wipe out digest(1): a beacon replaces the peer's earlier set and
    // is not merged into it.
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
        // Measured after each beacon, since the final size would hide a peak in between.
        largest = std::max(largest, peers.size());
    }
    EXPECT_LE(largest, PEER_TABLE_PRUNE_ABOVE + 1);
    // Everyone heard in the last 45 s is still there for the fetch chain.
    for (std::uint32_t i = senders - 46; i < senders; ++i) EXPECT_TRUE(peers.count(addr_of(i))) << i;
}

// One host can announce any number of ports, all within seconds, each with
// as many digests as a datagram holds.
TEST(CasBeaconPruneTest, FloodOfPortsIsCappedAndTheLongestSilentGoFirst) {
    PeerTable peers;
    const std::uint64_t start = 1'000'000;
    // Takes the full path through parser and table, because the limit on digests is applied in
    // parsing. A failed ASSERT_TRUE leaves only this lambda, not the test.
    const auto hear = [&](const std::string& datagram, const std::string& ip, std::uint64_t now) {
        auto heard = parse_cas_beacon(datagram, ip);
        ASSERT_TRUE(heard.has_value());
        EXPECT_TRUE(record_beacon(peers, "cafe", std::move(*heard), now));
    };
    // A desk of the café, heard before the flood.
    const std::string desk = "192.168.1.20:41974";
    hear(beacon_of({digest(7)}, 41974), "192.168.1.20", start);

    const std::uint32_t senders = 5000;
    const std::uint64_t seconds = 40;
    // Integer division puts 125 senders into each second: the first 125 at start + 1, the last at
    // start + 40.
    const auto heard_at = [&](std::uint32_t i) { return start + 1 + i * seconds / senders; };
    std::size_t largest = 0;
    for (std::uint32_t i = 0; i < senders; ++i) {
        // Steps of 200 exceed the 118 digests sent, so no two senders share one and a digest
        // identifies its sender. Ports run from 1000 to 5999 and never wrap.
        hear(beacon_of(digests_from(static_cast<int>(i) * 200, 118), 1000 + i), "192.0.2.66", heard_at(i));
        largest = std::max(largest, peers.size());
    }
    EXPECT_EQ(largest, PEER_TABLE_HARD_LIMIT);
    for (const auto& [addr, peer] : peers) ASSERT_LE(peer.assets.size(), CAS_BEACON_MAX_ASSETS) << addr;

    // The entries kept are the newest: every sender heard after the oldest
    // one kept is there, none heard before it.
    EXPECT_FALSE(peers.contains(desk));
    std::uint64_t oldest_kept = UINT64_MAX;
    for (const auto& [addr, peer] : peers) oldest_kept = std::min(oldest_kept, peer.last_seen);
    for (std::uint32_t i = 0; i < senders; ++i) {
        const bool kept = peers.contains("192.0.2.66:" + std::to_string(1000 + i));
        // Senders of the same second are equally old, so the limit may keep some and drop others;
        // for the second of the oldest entry kept, nothing is asserted.
        if (heard_at(i) != oldest_kept) {
            ASSERT_EQ(kept, heard_at(i) > oldest_kept) << i;
        }
    }

    // The desk's next beacon gets it back in, and lookups find it and the
    // flood's last sender by their digests.
    const std::uint64_t now = start + seconds + 1;
    hear(beacon_of({digest(7)}, 41974), "192.168.1.20", now);
    EXPECT_EQ(peers.size(), PEER_TABLE_HARD_LIMIT);
    const auto holders = [&](const std::string& wanted) {
        std::vector<std::string> found;
        // The position moves on with each call, so the loop passes through the table once and
        // collects each holder.
        auto position = peers.cbegin();
        while (auto addr = next_peer_holding(position, peers.cend(), now, wanted)) found.push_back(*addr);
        return found;
    };
    EXPECT_EQ(holders(digest(7)), std::vector<std::string>{desk});
    const int last_first_digest = static_cast<int>(senders - 1) * 200;
    // The last sender starts at 4999 * 200 = 999800. Its 64th digest, 999863, is found, while
    // 999864 was cut off in parsing.
    EXPECT_EQ(holders(digest(last_first_digest + 63)),
              std::vector<std::string>{"192.0.2.66:" + std::to_string(1000 + senders - 1)});
    // Only the first 64 digests of a beacon are kept.
    EXPECT_TRUE(holders(digest(last_first_digest + 64)).empty());
}

TEST(CasBeaconPruneTest, SmallTablesAndRecentPeersAreNeverPruned) {
    struct Case {
        const char* name;
        std::size_t entries;
        std::uint64_t age;
        std::size_t left;
    };
    // Both conditions must hold: more entries than the bound, and an age that has reached the
    // limit, which itself already counts as old. Pruning doesn't stop at the bound, so a table of
    // old entries ends up empty.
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
            // Written straight into the table, so that the one call to prune_peer_table below
            // decides what is left.
            peers[addr_of(i)] = LanPeer{addr_of(i), {}, now - c.age};
        }
        prune_peer_table(peers, now);
        EXPECT_EQ(peers.size(), c.left);
    }
}

}  // namespace
}  // namespace tarnevo::cas
