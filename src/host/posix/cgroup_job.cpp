#include "host/posix/cgroup_job.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/crypto.hpp"
#include "host/os_error.hpp"
#include "host/posix/cgroup.hpp"
#include "host/posix/child_start.hpp"
#include "host/posix/fd.hpp"

namespace tarnevo::host::posix {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Killed processes leave their cgroup within milliseconds unless one is stuck
// in the kernel (a hung network file system, say); a kill does not wait for
// such a process longer than this.
constexpr auto CGROUP_EMPTY_LIMIT = 2s;
// A kill of a cgroup lists its members, waits for them to end and lists
// again, so that processes forked meanwhile are caught too; one round waits
// at most this long. Without cgroup.kill each round kills the listed ones.
constexpr auto KILL_ROUND = 10ms;
// How often the list is read again when its members cannot be waited for.
constexpr auto EXIT_RECHECK = 1ms;

Result<std::string> read_text(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return fail(fd.error());
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error_text());
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A cgroup file takes one value per write call.
Status write_text(const std::filesystem::path& path, std::string_view text) {
    auto fd = open_file(path, O_WRONLY);
    if (!fd) return fail(fd.error());
    ssize_t n;
    while ((n = ::write(fd->get(), text.data(), text.size())) < 0 && errno == EINTR) {
    }
    if (n < 0) return fail(last_os_error_text());
    return {};
}

bool file_exists(const std::filesystem::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Our own group in the unified hierarchy, when there is one.
std::optional<std::filesystem::path> own_cgroup() {
    const auto membership = read_text("/proc/self/cgroup");
    if (!membership) return std::nullopt;
    const auto relative = unified_cgroup_path(*membership);
    if (!relative) return std::nullopt;
    std::string mount = "/sys/fs/cgroup";
    if (const auto mounts = read_text("/proc/self/mountinfo")) {
        if (auto found = cgroup2_mount_point(*mounts)) mount = std::move(*found);
    }
    std::filesystem::path folder = mount + (*relative == "/" ? std::string() : *relative);
    // On a hybrid system /sys/fs/cgroup is a tmpfs where mkdir succeeds as
    // root and makes an ordinary folder, so the file system is checked.
    struct statfs fs;
    if (::statfs(folder.c_str(), &fs) != 0 ||
        fs.f_type != static_cast<decltype(fs.f_type)>(CGROUP2_SUPER_MAGIC)) {
        return std::nullopt;
    }
    return folder;
}

// Whether the group or one of its descendants still holds a process. Read
// from cgroup.events rather than waited on: the kernel sends change notices
// of that file at most once per 10 ms.
bool cgroup_still_populated(const std::filesystem::path& cgroup) {
    const auto events = read_text(cgroup / "cgroup.events");
    return events && cgroup_populated(*events).value_or(false);
}

// Waits until each of `pids` has ended, at most until `until`. A pidfd
// becomes readable when its process ends, which is after the process has
// left its cgroup.
void wait_for_exits(const std::vector<pid_t>& pids, Clock::time_point until) {
    std::vector<Fd> owned;
    std::vector<pollfd> exits;
    for (const pid_t pid : pids) {
        Fd fd = open_pidfd(pid);
        if (!fd.open()) continue;  // gone already, or a kernel without pidfds
        exits.push_back(pollfd{fd.get(), POLLIN, 0});
        owned.push_back(std::move(fd));
    }
    if (exits.empty()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), EXIT_RECHECK));
        return;
    }
    std::size_t pending = exits.size();
    while (pending > 0) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (remaining <= 0) return;
        const int ready =
            ::poll(exits.data(), exits.size(), static_cast<int>(std::min<long long>(remaining, INT_MAX)));
        if (ready < 0 && errno != EINTR) return;
        for (auto& exit : exits) {
            if (exit.fd >= 0 && (exit.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                exit.fd = -1;  // poll skips negative descriptors
                --pending;
            }
        }
    }
}

// A child group of our own, or none when we may not make one or may not move
// processes into it.
std::optional<std::filesystem::path> make_child_cgroup() {
    const auto parent = own_cgroup();
    if (!parent) return std::nullopt;
    auto folder = *parent / ("tarnevo-job-" + uuid_v4_hex().substr(0, 16));
    if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
    // Moving a process needs write access to cgroup.procs of the target and
    // of the common ancestor of both groups, which is our own.
    if (::access((folder / "cgroup.procs").c_str(), W_OK) != 0 ||
        ::access((*parent / "cgroup.procs").c_str(), W_OK) != 0) {
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    return folder;
}

}  // namespace

PosixJob::~PosixJob() {
    (void)kill_all();
    if (cgroup_) ::rmdir(cgroup_->c_str());
}

Status PosixJob::terminate(std::uint32_t exit_code) {
    // Recorded before the kill, so that a wait seeing the signal finds it.
    record_->exit_code.store(exit_code);
    record_->terminated.store(true);
    return kill_all();
}

std::optional<std::uint32_t> PosixJob::active_processes() {
    if (cgroup_) {
        const auto procs = read_text(*cgroup_ / "cgroup.procs");
        if (!procs) return std::nullopt;
        return static_cast<std::uint32_t>(cgroup_pids(*procs).size());
    }
    const pid_t group = group_.load();
    if (group == 0) return 0;
    // A process group tells only whether it is empty. A killed member
    // stays in it as a zombie until its parent reaps it: grandchildren
    // orphaned by the kill belong to init then, and an init that does not
    // reap (some containers) keeps this at 1.
    if (::kill(-group, 0) == 0 || errno == EPERM) return 1;
    if (errno == ESRCH) return 0;
    return std::nullopt;
}

Status PosixJob::apply_cgroup_limits() {
    if (!cgroup_) return {};
    // A group without the controller lacks the file; the limit then holds
    // per process only (RLIMIT_AS) or not at all.
    if (limits_.memory_bytes && file_exists(*cgroup_ / "memory.max")) {
        if (auto set = write_text(*cgroup_ / "memory.max", std::to_string(*limits_.memory_bytes)); !set)
            return set;
    }
    return {};
}

pid_t PosixJob::group_to_join() {
    const pid_t group = group_.load();
    if (group != 0 && ::kill(-group, 0) != 0 && errno == ESRCH) return 0;
    return group;
}

Status PosixJob::kill_all() {
    if (!cgroup_) {
        // Once every member has ended and been reaped the group's number
        // is free again; a new group could take it only if a process
        // with that pid made itself a group leader meanwhile.
        const pid_t group = group_.load();
        if (group != 0 && ::killpg(group, SIGKILL) != 0 && errno != ESRCH) return fail(last_os_error_text());
        return {};
    }
    const auto kill_file = *cgroup_ / "cgroup.kill";
    const bool one_call = file_exists(kill_file);
    if (one_call) {
        if (auto killed = write_text(kill_file, "1"); !killed) return killed;
    }
    // Waiting for the group to empty makes the kill complete when this
    // returns: the count reads 0 and the folder can be removed. A
    // process stuck in the kernel beyond the limit goes when it can.
    const auto deadline = Clock::now() + CGROUP_EMPTY_LIMIT;
    for (;;) {
        const auto procs = read_text(*cgroup_ / "cgroup.procs");
        if (!procs) return fail(procs.error());
        const auto pids = cgroup_pids(*procs);
        if (pids.empty() && !cgroup_still_populated(*cgroup_)) return {};
        if (Clock::now() >= deadline) return {};
        // Kernels before 5.14 lack cgroup.kill. A listed pid that ends and
        // is reused before the signal is a race these kernels leave open.
        if (!one_call) {
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        }
        wait_for_exits(pids, std::min(deadline, Clock::now() + KILL_ROUND));
    }
}

Result<std::shared_ptr<SandboxJob>> create_job(const JobLimits& limits, JobMechanism mechanism) {
    std::optional<std::filesystem::path> cgroup;
    if (mechanism == JobMechanism::best_available) cgroup = make_child_cgroup();
    auto job = std::make_shared<PosixJob>(limits, std::move(cgroup));
    // On failure the job's destructor removes the group again.
    if (auto limited = job->apply_cgroup_limits(); !limited) return fail(limited.error());
    return std::shared_ptr<SandboxJob>(std::move(job));
}

bool job_uses_cgroup(const SandboxJob& job) {
    const auto* posix_job = dynamic_cast<const PosixJob*>(&job);
    return posix_job != nullptr && posix_job->cgroup().has_value();
}

}  // namespace tarnevo::host::posix
