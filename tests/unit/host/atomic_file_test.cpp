/*
 * Replaces files through write_file_atomically and clears the temporaries that an interrupted save
 * can leave behind, using real files in a temporary folder. The cleanup goes by name, age and
 * place: the target's name, then ".tmp-" and twelve hex digits, old enough, and directly beside
 * the target. The age limit protects a save that another process is still making.
 */
#include "host/atomic_file.hpp"

#include "host/file_io.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnevo::host {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(AtomicFileTest, ReplacesTheWholeFileAndLeavesNothingElse) {
    TempDir temp;
    const fs::path target = temp.path() / "config.json";
    ASSERT_TRUE(write_file_atomically(target, std::string(100000, 'a')));
    // Much shorter than the first content, so old bytes left behind the new ones would show.
    ASSERT_TRUE(write_file_atomically(target, "short"));
    EXPECT_EQ(read_whole_file(target).value(), "short");
    EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{"config.json"});

    // The parent folder is not created for the caller; the write fails, and the error text carries
    // the system's error code.
    const auto missing = write_file_atomically(temp.path() / "no-such-folder" / "config.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(" (os error "), std::string::npos) << missing.error();
}

TEST(AtomicFileTest, RemovesOnlyTheTemporariesOfItsTarget) {
    TempDir temp;
    const fs::path target = temp.path() / "config.json";
    struct Case {
        std::string name;
        bool removed;
    };
    // Most names to be kept miss the pattern in a single way: 11 or 13 digits, a "g", something
    // after the digits, no dash, or another file's name in front. The last one is the target
    // itself.
    const std::vector<Case> cases = {
        {"config.json.tmp-0123456789ab", true},   {"config.json.tmp-ffffffffffff", true},
        {"config.json.tmp-0123456789a", false},   {"config.json.tmp-0123456789abc", false},
        {"config.json.tmp-0123456789ag", false},  {"config.json.tmp-0123456789ab.bak", false},
        {"config.json.tmp0123456789ab", false},   {"other.json.tmp-0123456789ab", false},
        {"xconfig.json.tmp-0123456789ab", false}, {"config.json", false},
    };
    // Every case is dated a minute past the limit, so a file that stays was spared for its name
    // and not for its age.
    const auto long_ago = fs::file_time_type::clock::now() - SAVE_ABANDONED_AFTER - std::chrono::minutes(1);
    for (const auto& c : cases) {
        temp.file(c.name, "content");
        fs::last_write_time(temp.path() / c.name, long_ago);
    }
    temp.folder("config.json.tmp-aaaaaaaaaaaa");
    temp.file("sub/config.json.tmp-bbbbbbbbbbbb");
    // Old and rightly named, so only its place in a subfolder can spare it.
    fs::last_write_time(temp.path() / "sub" / "config.json.tmp-bbbbbbbbbbbb", long_ago);
    // Another process's save in progress: written just now.
    temp.file("config.json.tmp-cccccccccccc", "{\"api_url\":");

    remove_abandoned_temporaries(target);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(temp.path() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(temp.path() / "config.json.tmp-aaaaaaaaaaaa"))
        << "a folder is never removed";
    EXPECT_TRUE(fs::exists(temp.path() / "sub" / "config.json.tmp-bbbbbbbbbbbb"))
        << "only the target's own folder";
    EXPECT_TRUE(fs::exists(temp.path() / "config.json.tmp-cccccccccccc"))
        << "a save in progress is left alone";

    // A folder that cannot be listed is no error.
    remove_abandoned_temporaries(temp.path() / "missing" / "config.json");
}

}  // namespace
}  // namespace tarnevo::host
