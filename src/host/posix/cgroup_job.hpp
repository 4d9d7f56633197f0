#pragma once
// POSIX only: the job itself, a cgroup v2 child group when this process may
// make one, else a process group. Starting a process in it is the sandbox's.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "host/posix/job.hpp"
#include "host/sandbox.hpp"

namespace tarnevo::host::posix {

// What every process of a job shares with the job: the code of a terminate
// call, which a wait reports for a process that the call killed.
struct KillRecord {
    std::atomic<bool> terminated{false};
    std::atomic<std::uint32_t> exit_code{0};
};

class PosixJob final : public SandboxJob {
public:
    PosixJob(JobLimits limits, std::optional<std::filesystem::path> cgroup)
        : limits_(limits), cgroup_(std::move(cgroup)) {}

    // The last holder lets go: what still runs is killed, as a Windows job
    // with kill-on-close does.
    ~PosixJob() override;

    Status terminate(std::uint32_t exit_code) override;
    std::optional<std::uint32_t> active_processes() override;

    // The process limit is not applied: pids.max counts threads as well, so
    // a limit meant for processes would stop a renderer from starting its
    // worker threads. Windows enforces it; here it stays a development build.
    Status apply_cgroup_limits();

    const JobLimits& limits() const { return limits_; }
    const std::optional<std::filesystem::path>& cgroup() const { return cgroup_; }
    std::shared_ptr<const KillRecord> kill_record() const { return record_; }

    // Starts are serialised, so that only one of them founds a process group.
    std::mutex& start_mutex() { return start_mutex_; }
    // The group a new process joins; 0 when it founds one. A group whose
    // members have all ended and been reaped is gone for good, so the next
    // process founds a new one.
    pid_t group_to_join();
    void set_group(pid_t group) { group_.store(group); }

private:
    Status kill_all();

    const JobLimits limits_;
    const std::optional<std::filesystem::path> cgroup_;
    const std::shared_ptr<KillRecord> record_ = std::make_shared<KillRecord>();
    std::mutex start_mutex_;
    std::atomic<pid_t> group_{0};
};

}  // namespace tarnevo::host::posix
