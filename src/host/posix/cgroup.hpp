#pragma once
// POSIX only: reading the cgroup v2 files that the job stand-in uses. All pure.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::host::posix {

// The path of the "0::<path>" line of /proc/self/cgroup: the process's place
// in the unified hierarchy. None when the system has no such hierarchy.
std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup);

// Where the cgroup2 file system is mounted with its own root, from
// /proc/self/mountinfo: /sys/fs/cgroup on unified systems, often
// /sys/fs/cgroup/unified on hybrid ones.
std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo);

// The "populated" flag of a cgroup.events text.
std::optional<bool> cgroup_populated(std::string_view events);

// The process ids listed in a cgroup.procs text.
std::vector<pid_t> cgroup_pids(std::string_view procs);

}  // namespace tarnevo::host::posix
