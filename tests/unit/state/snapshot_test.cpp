/*
 * Follows the state document from its inputs to its text. The first two tests check helpers on
 * their own: the tier chosen from idle time and the listing of the cache folder. The fixture tests
 * then fill a fresh state under its locks, take a snapshot with snapshot_state, and check either
 * the snapshot's members or the two texts written from it.
 */
#include "state/snapshot.hpp"

#include "base/version.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "state/app_state.hpp"
#include "support/json_keys.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;

// Being disabled or signed out gives paused whatever the rest says; after that, a dedicated desk
// is heavy_ready even at idle 0. Otherwise both limits are inclusive: 180 of 180 is fast_ready and
// 900 is heavy_ready. The 1000/1200 row shows that 900 counts even below a larger threshold.
TEST(TierReadyTest, Table) {
    struct Case {
        bool enabled, signed_in, dedicated;
        std::uint64_t idle, threshold;
        std::string_view expected;
    };
    const Case cases[] = {
        {true, true, false, 179, 180, "player"},        {true, true, false, 180, 180, "fast_ready"},
        {true, true, false, 899, 180, "fast_ready"},    {true, true, false, 900, 180, "heavy_ready"},
        {true, true, false, 1000, 1200, "heavy_ready"}, {true, true, true, 0, 180, "heavy_ready"},
        {true, false, true, 5000, 180, "paused"},       {false, true, true, 5000, 180, "paused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tier_ready(c.enabled, c.signed_in, c.dedicated, c.idle, c.threshold), c.expected)
            << c.idle << "/" << c.threshold;
    }
}

TEST(CacheListingTest, CountsFilesAndKeepsOnlyDigestNames) {
    test::TempDir dir;
    const std::string upper(64, 'A');
    const std::string lower_b(64, 'b');
    auto write = [&](const fs::path& p, std::size_t n) {
        std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    };
    write(dir.path() / (upper + ".bin"), 10);
    write(dir.path() / (lower_b + ".bin"), 1);
    write(dir.path() / (lower_b + ".tmp"), 1);  // same stem twice: both listed
    // Not a digest name, yet its 100 bytes count towards the totals.
    write(dir.path() / "part-a1b2c3", 100);
    write(dir.path() / "notes.txt", 5);
    write(dir.path() / (std::string(63, 'c') + ".bin"), 7);
    // A directory with a digest name, and below it a symlink with one, must be neither counted nor
    // listed.
    fs::create_directories(dir.path() / (std::string(64, 'd') + ".bin"));
#ifndef _WIN32
    fs::create_symlink(dir.path() / "notes.txt", dir.path() / (std::string(64, 'e') + ".bin"));
#endif

    CacheListing listing = list_cache_folder(dir.path());
    // Six regular files of 10, 1, 1, 100, 5 and 7 bytes make 124. The 63-character stem misses the
    // list by one, and the upper-case name is listed in lower case.
    EXPECT_EQ(listing.files, 6u);
    EXPECT_EQ(listing.bytes_used, 124u);
    EXPECT_EQ(listing.cached_hashes, (std::vector<std::string>{std::string(64, 'a'), lower_b, lower_b}));

    CacheListing missing = list_cache_folder(dir.path() / "nope");
    EXPECT_EQ(missing.files, 0u);
    EXPECT_TRUE(missing.cached_hashes.empty());
}

class SnapshotTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Must follow dir_: its initializer uses the folder, and members are destroyed in reverse
    // order, so state_ lets go first.
    std::shared_ptr<AppState> state_ = test::make_state(dir_.path());
};

TEST_F(SnapshotTest, PeersAdvertAndCounters) {
    const std::uint64_t now = unix_now();
    {
        std::lock_guard lock(state_->cas->mutex);
        // Last seen 45 seconds ago still counts as present and 46 does not; a time in the future
        // counts too, which gives two peers.
        state_->cas->peers["10.0.0.1:41974"] = cas::LanPeer{"10.0.0.1:41974", {}, now - 45};
        state_->cas->peers["10.0.0.2:41974"] = cas::LanPeer{"10.0.0.2:41974", {}, now - 46};
        state_->cas->peers["10.0.0.3:41974"] = cas::LanPeer{"10.0.0.3:41974", {}, now + 100};
        state_->cas->lan_hits = 3;
    }
    {
        std::lock_guard lock(state_->mutex);
        // Expired a second ago, so the beacon is inactive, but its expiry time is still reported.
        state_->inner.lan_advert = LanAdvert{"https://x", "c", "k", now - 1};
        state_->inner.preemptions = 2;
    }
    StateSnapshot s = snapshot_state(*state_);
    EXPECT_EQ(s.cas.lan_peers, 2u);
    EXPECT_EQ(s.cas.lan_hits, 3u);
    EXPECT_EQ(s.cas.max_bytes, cas::CAS_MAX_BYTES);
    EXPECT_FALSE(s.lan_beacon_active);
    EXPECT_EQ(s.lan_beacon_expires_at, now - 1);
    EXPECT_EQ(s.preemptions, 2u);
    EXPECT_EQ(s.version, CLIENT_VERSION);
    EXPECT_FALSE(s.signed_in);
    EXPECT_EQ(s.tier_ready, "paused");
    EXPECT_FALSE(s.installed_uninstaller);
}

TEST_F(SnapshotTest, BothFormsCarryTheSameDocument) {
    {
        std::lock_guard lock(state_->mutex);
        state_->inner.gpus[0].power_w = 87.3f;
        state_->inner.telemetry_history.push_back(TelemetryPoint{1, 2, 3, 87.3f});
    }
    append_log_str(*state_, "info", "a \"quoted\"\nline");
    // One snapshot feeds both writers, so no clock or counter can differ between the texts.
    StateSnapshot s = snapshot_state(*state_);
    const std::string direct = write_snapshot_direct(s);
    const std::string tree = json::write_compact(serialize_snapshot_value(s));

    const std::vector<std::string>& document_order = test::STATE_DOCUMENT_KEYS;
    EXPECT_EQ(test::top_level_keys(direct), document_order);
    std::vector<std::string> sorted = document_order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(test::top_level_keys(tree), sorted);

    // The comma ends the number, so the widened 87.30000305175781 would not match.
    EXPECT_NE(direct.find("\"power_w\":87.3,"), std::string::npos);
    EXPECT_NE(tree.find("\"power_w\":87.30000305175781"), std::string::npos);
    EXPECT_NE(direct.find("\"internet_error\":\"Checking internet connection\xe2\x80\xa6\""),
              std::string::npos);
    EXPECT_NE(direct.find("\"active_scene\":null"), std::string::npos);
    EXPECT_NE(direct.find("a \\\"quoted\\\"\\nline"), std::string::npos);

    // Same content: both parse to the same tree once key order and float widths are set aside.
    std::string narrowed = tree;
    // 17 is the length of the searched number. The replacement does not contain it, so the loop
    // ends once both the GPU row and the history point are narrowed.
    for (std::size_t at; (at = narrowed.find("87.30000305175781")) != std::string::npos;) {
        narrowed.replace(at, 17, "87.3");
    }
    auto a = json::parse(direct);
    auto b = json::parse(narrowed);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a.value() == b.value());
}

}  // namespace
}  // namespace tarnevo
