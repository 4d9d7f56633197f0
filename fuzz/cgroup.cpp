// Feeds arbitrary text to the readers of the cgroup v2 files that the POSIX
// job stand-in reads (/proc/self/cgroup, /proc/self/mountinfo, cgroup.events,
// cgroup.procs): one text, every reader, as each file is just lines of text.
#include "check.hpp"

#include "host/posix/cgroup.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnevo::host::posix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto path = unified_cgroup_path(text)) {
        // Joined to the mount point as a path below it.
        FUZZ_CHECK(path->starts_with('/') && path->find('\n') == std::string::npos);
    }
    if (const auto mount = cgroup2_mount_point(text)) FUZZ_CHECK(!mount->empty());
    (void)cgroup_populated(text);
    for (const pid_t pid : cgroup_pids(text)) FUZZ_CHECK(pid > 0);
    return 0;
}
