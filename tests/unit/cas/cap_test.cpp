/*
 * Exercises size-capped eviction at two levels: the bare rule in evict_to_cap, run on made-up
 * entries with a fake delete callback, and enforce_cas_cap, run on real files in a temporary
 * folder. The folder tests create files with chosen sizes and ages, set max_bytes on a store,
 * enforce the cap and look at which files are left. Write times are set by hand, so the eviction
 * order does not depend on how fast the files are created. Cases that need permissions, links or
 * file locking first probe the platform and skip themselves where it does not play along.
 */
#include "cas/cap.hpp"
#include "cas/store.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(CasCapRuleTest, Table) {
    const fs::file_time_type t0{};
    struct Case {
        const char* name;
        std::vector<cas::CapEntry> entries;
        std::uint64_t max_bytes;
        // Names for which the delete callback reports failure, standing in for files that cannot
        // be removed.
        std::set<std::string> locked;
        std::vector<std::string> deleted;  // in order
        // The total evict_to_cap must return: what remains after successful deletes, with locked
        // entries still counted.
        std::uint64_t left;
    };
    // Eviction stops as soon as the total is no longer over the cap. In the one-byte-over row 60 +
    // 1 + 40 = 101, so removing "old" gives 100 and "mid" stays. In the saturating row the sum is
    // pinned at the 64-bit maximum; a wrapped sum would be 9, under the cap of 100, and nothing
    // would go. Removing "a" from the pinned total then leaves 0, not 10.
    const Case cases[] = {
        {"exactly at the cap", {{"a", 60, t0 + 1s}, {"b", 40, t0 + 2s}}, 100, {}, {}, 100},
        {"one byte over deletes only the oldest",
         {{"new", 60, t0 + 3s}, {"old", 1, t0 + 1s}, {"mid", 40, t0 + 2s}},
         100,
         {},
         {"old"},
         100},
        {"oldest too small: keeps going",
         {{"a", 1, t0 + 1s}, {"b", 5, t0 + 2s}, {"c", 95, t0 + 3s}},
         95,
         {},
         {"a", "b"},
         95},
        {"locked oldest is skipped",
         {{"a", 50, t0 + 1s}, {"b", 50, t0 + 2s}, {"c", 50, t0 + 3s}},
         100,
         {"a"},
         {"b"},
         100},
        {"equal times keep listing order",
         {{"x", 10, t0}, {"y", 10, t0}, {"z", 10, t0}},
         15,
         {},
         {"x", "y"},
         10},
        {"all locked stays over", {{"a", 10, t0}, {"b", 10, t0}}, 5, {"a", "b"}, {}, 20},
        {"saturating total", {{"a", U64_MAX, t0 + 1s}, {"b", 10, t0 + 2s}}, 100, {}, {"a"}, 0},
        {"empty folder", {}, 0, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> deleted;
        // Returning false means the entry was not deleted, so its bytes stay in the total and the
        // next oldest is tried: with three entries of 50 and "a" locked, 150 drops to 100 only
        // once "b" goes.
        const std::uint64_t left = cas::evict_to_cap(c.entries, c.max_bytes, [&](const fs::path& p) {
            if (c.locked.count(p.string())) return false;
            deleted.push_back(p.string());
            return true;
        });
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(left, c.left);
    }
}

class CasCapFolderTest : public ::testing::Test {
protected:
    fs::path make(const std::string& name, std::size_t size, int age_secs) {
        const fs::path p = dir.file(name, std::string(size, 'x'));
        // Set after the content is written, because writing would move the time again. A larger
        // age_secs means an older file, which is evicted sooner.
        fs::last_write_time(p, base - std::chrono::seconds(age_secs));
        return p;
    }
    test::TempDir dir;
    // Read once per test, so the ages passed to make differ by exact seconds.
    const fs::file_time_type base = fs::file_time_type::clock::now();
};

TEST_F(CasCapFolderTest, AtTheCapNothingGoesOneByteOverTheOldestGoes) {
    cas::CasStore store(dir.path(), "cafe", "");
    store.max_bytes = 100;
    // The sizes add up to 1 + 49 + 50 = 100, exactly the cap. Two of the names are not digests,
    // yet they must count: the asset alone would stay under the cap even after it grows, and the
    // oldest file would never go.
    const fs::path oldest = make("part-abcdef", 1, 300);
    const fs::path blend = make("scene.blend", 49, 200);
    const fs::path asset = make(std::string(64, 'a') + ".bin", 50, 100);
    dir.folder("sub");
    cas::enforce_cas_cap(store);
    EXPECT_TRUE(fs::exists(oldest));

    // The unnamed stream closes at the end of the statement, so the extra byte is on disk before
    // the time is reset and the cap runs again.
    std::ofstream(asset, std::ios::binary | std::ios::app) << "y";
    // The append moved the write time, so the age given at creation is put back.
    fs::last_write_time(asset, base - 100s);
    cas::enforce_cas_cap(store);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(blend));
    EXPECT_TRUE(fs::exists(asset));
    EXPECT_TRUE(fs::exists(dir.path() / "sub"));
}

// With a cap of 0 every file the cap could list would go; a cache folder that
// cannot be listed loses nothing and is not made either.
void enforce_empty_cap(const fs::path& root) {
    // A failed listing comes back as an empty list, not as an exception, which leaves the cap of 0
    // below with nothing to act on.
    EXPECT_TRUE(cas::list_cap_entries(root).empty());
    cas::CasStore store(root, "cafe", "");
    store.max_bytes = 0;
    cas::enforce_cas_cap(store);
}

TEST_F(CasCapFolderTest, UnreadableFolderIsLeftAlone) {
    {
        SCOPED_TRACE("missing");
        const fs::path missing = dir.path() / "missing";
        enforce_empty_cap(missing);
        EXPECT_FALSE(fs::exists(missing));
    }
    {
        SCOPED_TRACE("a file where the folder should be");
        const fs::path file = dir.file("cache", "content");
        enforce_empty_cap(file);
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(fs::file_size(file), 7u);
    }
}

TEST_F(CasCapFolderTest, AFolderThisUserMayNotListLosesNothing) {
    const fs::path locked = dir.folder("locked");
    const fs::path inside = dir.file("locked/asset.bin", "content");
    // Names inside could still be deleted; only listing is refused.
    fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
    // With an error code the iterator reports a refusal instead of throwing, so the test can tell
    // whether the permissions took effect for this user.
    std::error_code listing;
    fs::directory_iterator probe(locked, listing);
    if (!listing) {
        fs::permissions(locked, fs::perms::owner_all);
        GTEST_SKIP() << "permissions do not stop this user from listing (root, or Windows)";
    }
    enforce_empty_cap(locked);
    // Listing is allowed again before the check, so later work on the folder is not hindered by
    // this test.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(inside));
}

TEST_F(CasCapFolderTest, LinksAreNeitherCountedNorDeleted) {
    // The target's 10 bytes meet the cap on their own. If the link were followed, the total would
    // be 1010 and this file, the oldest, would be the first to go.
    const fs::path target = make("target.dat", 10, 300);
    const fs::path outside = dir.folder("outside") / "big.dat";
    std::ofstream(outside, std::ios::binary) << std::string(1000, 'x');
    std::error_code ec;
    fs::create_symlink(outside, dir.path() / "link.dat", ec);
    if (ec) GTEST_SKIP() << "this platform cannot make symbolic links here";
    cas::CasStore store(dir.path(), "cafe", "");
    store.max_bytes = 10;
    cas::enforce_cas_cap(store);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(outside));
}

// A file held open counts as locked only where the platform refuses to delete
// open files; elsewhere the case cannot be expressed and is skipped.
TEST_F(CasCapFolderTest, LockedOldestIsSkippedAndTheNextOldestGoes) {
    {
        const fs::path probe = dir.file("probe", "p");
        std::ofstream hold(probe, std::ios::binary | std::ios::app);
        std::error_code ec;
        const bool removed = fs::remove(probe, ec);
        if (removed && !ec) GTEST_SKIP() << "open files can be deleted on this platform";
        // The handle must be closed before the probe can be removed here. A leftover probe would
        // add 1 byte: with "a.bin" locked, deleting "b.bin" would leave 101, still over 100, and
        // "c.bin" would go too.
        hold.close();
        fs::remove(probe);
    }
    cas::CasStore store(dir.path(), "cafe", "");
    store.max_bytes = 100;
    const fs::path locked = make("a.bin", 50, 300);
    const fs::path next = make("b.bin", 50, 200);
    const fs::path newest = make("c.bin", 50, 100);
    // Append mode keeps the 50 bytes intact, and the stream stays open until the test ends, so the
    // file is held while the cap runs.
    std::ofstream hold(locked, std::ios::binary | std::ios::app);
    cas::enforce_cas_cap(store);
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_FALSE(fs::exists(next));
    EXPECT_TRUE(fs::exists(newest));
}

}  // namespace
}  // namespace tarnevo
