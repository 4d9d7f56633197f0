// The cgroup files that the POSIX job stand-in reads; only Linux has them.
#ifndef _WIN32

#include "host/posix/cgroup.hpp"

#include <gtest/gtest.h>

namespace tarnevo::host::posix {
namespace {

// The wanted line starts with 0:: and the result is the rest of it, up to the line feed or the end
// of the text. In the hybrid case three numbered lines come first and are passed over. Without
// such a line there is no value, which differs from an empty path.
TEST(UnifiedCgroupPathTest, TakesTheLineOfTheUnifiedHierarchy) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"unified", "0::/user.slice/user-1000.slice/session-2.scope\n",
         "/user.slice/user-1000.slice/session-2.scope"},
        {"hybrid", "9:name=systemd:/\n4:memory:/process_api/9db6\n1:cpu:/\n0::/\n", "/"},
        {"last line without a line feed", "1:cpu:/\n0::/a/b", "/a/b"},
        {"legacy only", "4:memory:/x\n1:cpu:/\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unified_cgroup_path(c.text), c.expected) << c.name;
}

TEST(Cgroup2MountPointTest, FindsTheMountOfTheWholeHierarchy) {
    // In these lines the file system type follows the lone hyphen. Optional fields such as
    // shared:9 may stand before it, so its position is not fixed. The field before the mount point
    // is the mounted root, which must be / for the whole hierarchy.
    const std::string tmpfs = "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
    const std::string legacy = "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"hybrid", tmpfs + legacy + "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"unified with optional fields",
         "35 24 0:30 / /sys/fs/cgroup rw,nosuid shared:9 master:2 - cgroup2 cgroup2 rw,nsdelegate\n",
         "/sys/fs/cgroup"},
        {"escaped blank", "50 1 0:40 / /mnt/my\\040cgroups rw - cgroup2 none rw\n", "/mnt/my cgroups"},
        {"sub-tree mount skipped",
         "50 1 0:40 /user.slice /mnt/part rw - cgroup2 none rw\n51 1 0:40 / /mnt/whole rw - cgroup2 none "
         "rw\n",
         "/mnt/whole"},
        {"none", tmpfs + legacy, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup2_mount_point(c.text), c.expected) << c.name;
}

TEST(CgroupEventsTest, ReadsThePopulatedFlag) {
    EXPECT_EQ(cgroup_populated("populated 1\nfrozen 0\n"), true);
    EXPECT_EQ(cgroup_populated("populated 0\nfrozen 0\n"), false);
    // Without the flag the state is unknown, which must not read as unpopulated.
    EXPECT_EQ(cgroup_populated("frozen 0\n"), std::nullopt);
}

TEST(CgroupPidsTest, ListsEachProcessOnce) {
    EXPECT_EQ(cgroup_pids("12\n3456\n7\n"), (std::vector<pid_t>{12, 3456, 7}));
    EXPECT_EQ(cgroup_pids(""), std::vector<pid_t>());
    // Blank lines, words and zero are dropped, and a last line without a line feed still counts.
    // Zero matters because kill takes it as the caller's own process group.
    EXPECT_EQ(cgroup_pids("12\n\nx\n0\n99"), (std::vector<pid_t>{12, 99}));
}

}  // namespace
}  // namespace tarnevo::host::posix

#endif
