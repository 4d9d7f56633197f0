#pragma once
// POSIX only: the job stand-in behind the sandbox, for the eviction proof and
// for tests that need a particular mechanism.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host/sandbox.hpp"

namespace tarnevo::host::posix {

struct JobLimits {
    // Address space of each process (RLIMIT_AS) and, in a cgroup with the
    // memory controller, memory of the whole job (memory.max).
    std::optional<std::uint64_t> memory_bytes;
    // Processes of the job. Recorded but not enforced: the cgroup's only
    // counter, pids.max, counts threads too.
    std::optional<std::uint32_t> processes;
};

enum class JobMechanism {
    // A cgroup v2 child group when this process may make one, else a process group.
    best_available,
    process_group,
};

Result<std::shared_ptr<SandboxJob>> create_job(const JobLimits& limits, JobMechanism mechanism);

// True for a job that is a cgroup, false for a process group.
bool job_uses_cgroup(const SandboxJob& job);

// A process to start in a job. Everything is prepared before the fork:
// between fork and exec the child makes only async-signal-safe calls.
struct ExecSpec {
    std::filesystem::path program;  // the file to execute, already resolved
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;    // "name=value"; none: the client's own
    std::optional<std::filesystem::path> work_dir;  // none: the client's own
    std::optional<std::filesystem::path> log_path;  // standard output and error; none: /dev/null
};

// Starts the process in the job and returns once it has executed the
// program, or fails with the reason it could not, leaving nothing behind.
Result<std::unique_ptr<SandboxProcess>> start_in_job(SandboxJob& job, const ExecSpec& spec);

}  // namespace tarnevo::host::posix
