/*
 * Pins down two parts of sharing assets between peers: the proof digest made from café id, asset
 * digest and key, and the walk over a peer table that finds who holds an asset. The proof tests
 * compare against one fixed answer and then vary one input at a time. The walk tests go through
 * the helper walk, which calls next_peer_holding with the same position until it gives no more
 * answers.
 */
#include "cas/beacon.hpp"
#include "cas/fetch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnevo::cas {
namespace {

const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string DIGEST_UPPER = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string OTHER_DIGEST = std::string(64, 'e');
// SHA-256 of "test": the shape of a real proof key.
const std::string KEY = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(CasAuthDigestTest, KnownAnswer) {
    // From `printf '%s' 'tarnevo-lan-casmy-cafe:<DIGEST>:<KEY>' | sha256sum`: every desk of a café
    // must derive the same bytes, so the tag, the order and the separators are fixed.
    EXPECT_EQ(cas_auth_digest("my-cafe", DIGEST, KEY),
              "ee35d32784e78d736d990608ba29db2071f6d38a33fa277099adca246e1431bf");
}

TEST(CasAuthDigestTest, DigestCaseDoesNotMatterButCafeAndKeyDo) {
    const std::string proof = cas_auth_digest("my-cafe", DIGEST, KEY);
    // The asset digest is brought to one case before hashing, so both spellings give the same
    // proof. The café id is hashed as written: "My-cafe" and "my-cafe" do not match.
    EXPECT_EQ(cas_auth_digest("my-cafe", DIGEST_UPPER, KEY), proof);
    EXPECT_NE(cas_auth_digest("my-cafe2", DIGEST, KEY), proof);
    EXPECT_NE(cas_auth_digest("My-cafe", DIGEST, KEY), proof);
    EXPECT_NE(cas_auth_digest("my-cafe", DIGEST, std::string(64, '0')), proof);
    EXPECT_NE(cas_auth_digest("my-cafe", OTHER_DIGEST, KEY), proof);
}

LanPeer peer(const std::string& addr, DigestSet assets, std::uint64_t last_seen) {
    return LanPeer{addr, std::move(assets), last_seen};
}

// Collects the answers for one digest. The position is moved past each peer returned, so the next
// call resumes there; when no peer is left it must rest at the end of the table.
std::vector<std::string> walk(const PeerTable& peers, std::uint64_t now, const std::string& digest) {
    std::vector<std::string> found;
    auto position = peers.cbegin();
    while (auto addr = next_peer_holding(position, peers.cend(), now, digest)) {
        found.push_back(*addr);
        // A walk that stops advancing would otherwise never end.
        if (found.size() > peers.size()) {
            ADD_FAILURE() << "more answers than peers";
            break;
        }
    }
    EXPECT_TRUE(position == peers.cend());
    // Asking again at the end stays at the end.
    EXPECT_FALSE(next_peer_holding(position, peers.cend(), now, digest).has_value());
    return found;
}

TEST(NextPeerHoldingTest, OnePeerTable) {
    constexpr std::uint64_t NOW = 1'000'000;
    struct Case {
        const char* name;
        DigestSet assets;
        std::uint64_t last_seen;
        bool returned;
    };
    // A peer counts as fresh up to and including an age of 45 seconds. A last_seen ahead of now
    // also counts as fresh; a plain unsigned subtraction would wrap to a huge age and drop that
    // peer.
    const Case cases[] = {
        {"heard just now", {DIGEST}, NOW, true},
        {"exactly 45 s ago", {DIGEST}, NOW - 45, true},
        {"46 s ago", {DIGEST}, NOW - 46, false},
        {"never heard", {DIGEST}, 0, false},
        {"in the future", {DIGEST}, NOW + 3600, true},
        {"fresh but announcing nothing", {}, NOW, false},
        {"fresh, other digests only", {OTHER_DIGEST, std::string(64, 'f')}, NOW, false},
        {"fresh, among others", {OTHER_DIGEST, DIGEST}, NOW, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerTable peers{{"10.0.0.2:41974", peer("10.0.0.2:41974", c.assets, c.last_seen)}};
        const auto found = walk(peers, NOW, DIGEST);
        EXPECT_EQ(found,
                  c.returned ? std::vector<std::string>{"10.0.0.2:41974"} : std::vector<std::string>{});
    }
}

TEST(NextPeerHoldingTest, WalkReturnsEachMatchingPeerOnce) {
    constexpr std::uint64_t NOW = 5000;
    PeerTable peers;
    // A multiset, so a peer returned twice would show up as a mismatch, while the order of the
    // table is not part of the comparison.
    std::multiset<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // For the peers that are not stale the age is i seconds, at most 38, which stays inside
        // the 45-second window.
        const std::string addr = "10.0.1." + std::to_string(i) + ":41974";
        // Every third peer is stale, every fifth holds something else, every seventh holds nothing.
        const std::uint64_t last_seen = i % 3 == 0 ? NOW - 46 : NOW - static_cast<std::uint64_t>(i);
        // The test for five comes first, so peer 35 holds the other digest instead of nothing.
        // Peer 1 is fresh and holds both digests, so it is expected; peer 5 lacks the wanted
        // digest and peer 7 has no assets.
        DigestSet assets = i % 5 == 0   ? DigestSet{OTHER_DIGEST}
                           : i % 7 == 0 ? DigestSet{}
                                        : DigestSet{OTHER_DIGEST, DIGEST};
        if (i % 3 != 0 && i % 5 != 0 && i % 7 != 0) expected.insert(addr);
        peers.emplace(addr, peer(addr, std::move(assets), last_seen));
    }
    // Without this, a walk that finds nothing could pass against an empty expectation.
    ASSERT_FALSE(expected.empty());

    const auto found = walk(peers, NOW, DIGEST);
    EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()), expected);
    // A digest that no peer holds, and then a table without peers, must both end the walk at once.
    EXPECT_TRUE(walk(peers, NOW, std::string(64, '1')).empty());
    EXPECT_TRUE(walk(PeerTable{}, NOW, DIGEST).empty());
}

}  // namespace
}  // namespace tarnevo::cas
