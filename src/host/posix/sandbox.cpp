#include "host/sandbox.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "host/crypto.hpp"
#include "host/env.hpp"
#include "host/folders.hpp"
#include "host/os_error.hpp"
#include "host/posix/cgroup.hpp"
#include "host/posix/child_start.hpp"
#include "host/posix/fd.hpp"
#include "host/posix/job.hpp"

extern char** environ;

namespace tarnevo::host {

namespace posix {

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
// What Windows calls the below-normal priority class.
constexpr int BELOW_NORMAL_NICE = 5;

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    return above_standard_streams(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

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
    ~PosixJob() override {
        (void)kill_all();
        if (cgroup_) ::rmdir(cgroup_->c_str());
    }

    Status terminate(std::uint32_t exit_code) override {
        // Recorded before the kill, so that a wait seeing the signal finds it.
        record_->exit_code.store(exit_code);
        record_->terminated.store(true);
        return kill_all();
    }

    std::optional<std::uint32_t> active_processes() override {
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

    // The process limit is not applied: pids.max counts threads as well, so
    // a limit meant for processes would stop a renderer from starting its
    // worker threads. Windows enforces it; here it stays a development build.
    Status apply_cgroup_limits() {
        if (!cgroup_) return {};
        // A group without the controller lacks the file; the limit then holds
        // per process only (RLIMIT_AS) or not at all.
        if (limits_.memory_bytes && file_exists(*cgroup_ / "memory.max")) {
            if (auto set = write_text(*cgroup_ / "memory.max", std::to_string(*limits_.memory_bytes)); !set)
                return set;
        }
        return {};
    }

    const JobLimits& limits() const { return limits_; }
    const std::optional<std::filesystem::path>& cgroup() const { return cgroup_; }
    std::shared_ptr<const KillRecord> kill_record() const { return record_; }

    // Starts are serialised, so that only one of them founds a process group.
    std::mutex& start_mutex() { return start_mutex_; }
    // The group a new process joins; 0 when it founds one. A group whose
    // members have all ended and been reaped is gone for good, so the next
    // process founds a new one.
    pid_t group_to_join() {
        const pid_t group = group_.load();
        if (group != 0 && ::kill(-group, 0) != 0 && errno == ESRCH) return 0;
        return group;
    }
    void set_group(pid_t group) { group_.store(group); }

private:
    Status kill_all() {
        if (!cgroup_) {
            // Once every member has ended and been reaped the group's number
            // is free again; a new group could take it only if a process
            // with that pid made itself a group leader meanwhile.
            const pid_t group = group_.load();
            if (group != 0 && ::killpg(group, SIGKILL) != 0 && errno != ESRCH)
                return fail(last_os_error_text());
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

    const JobLimits limits_;
    const std::optional<std::filesystem::path> cgroup_;
    const std::shared_ptr<KillRecord> record_ = std::make_shared<KillRecord>();
    std::mutex start_mutex_;
    std::atomic<pid_t> group_{0};
};

// Children whose owner let go of them before they ended; each is reaped once
// it has, so none stays a zombie of the client.
class Unreaped {
public:
    static void add(pid_t pid) {
        std::lock_guard lock(mutex());
        pids().push_back(pid);
    }
    static void reap_finished() {
        std::lock_guard lock(mutex());
        std::erase_if(pids(), [](pid_t pid) {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) != 0;
        });
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<pid_t>& pids() {
        static std::vector<pid_t> list;
        return list;
    }
};

class PosixProcess final : public SandboxProcess {
public:
    PosixProcess(pid_t pid, Fd exit_fd, std::shared_ptr<const KillRecord> record)
        : pid_(pid), exit_fd_(std::move(exit_fd)), record_(std::move(record)) {}
    ~PosixProcess() override {
        if (exit_code_) return;
        Unreaped::add(pid_);
        Unreaped::reap_finished();
    }

    Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) override {
        if (exit_code_) return exit_code_;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
            if (reaped == pid_) {
                exit_code_ = exit_code_of(status);
                return exit_code_;
            }
            if (reaped < 0 && errno != EINTR) return fail(last_os_error_text());
            const auto remaining = deadline - Clock::now();
            if (remaining <= Clock::duration::zero()) return std::optional<std::uint32_t>();
            if (auto waited = wait_for_exit(remaining); !waited) return fail(waited.error());
        }
    }

private:
    // A pidfd becomes readable when the process ends; kernels before 5.3
    // have none, and there a short tick stands in.
    Status wait_for_exit(Clock::duration remaining) {
        if (!exit_fd_.open()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(remaining, 1ms));
            return {};
        }
        const auto ms =
            std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count(), INT_MAX);
        pollfd exit{exit_fd_.get(), POLLIN, 0};
        if (::poll(&exit, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return fail(last_os_error_text());
        return {};
    }

    std::uint32_t exit_code_of(int status) const {
        // SIGKILL carries no code, so the one given to terminate() stands in.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && record_->terminated.load())
            return record_->exit_code.load();
        return static_cast<std::uint32_t>(shell_exit_code(status));
    }

    const pid_t pid_;
    Fd exit_fd_;
    const std::shared_ptr<const KillRecord> record_;
    std::optional<std::uint32_t> exit_code_;
};

// Everything the child needs, as plain values ready before the fork.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* work_dir = nullptr;  // null: the client's own
    int input_fd = -1;
    int output_fd = -1;
    int cgroup_procs_fd = -1;  // -1: the job is a process group
    pid_t group = 0;           // the process group to join; 0: found a new one
    pid_t parent = 0;
    bool limit_memory = false;
    rlim_t memory_limit = 0;
    long fd_limit = 0;
    int report_fd = -1;
};

// Runs between fork and exec, so only async-signal-safe calls. setrlimit,
// prctl, nice and close_range are not on POSIX's list but are plain system
// calls on Linux, without locks or allocation.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // The client's handlers mean nothing here; signals stay blocked (as they
    // were at the fork) until exec, so none of them can run meanwhile.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);

    // Into the job first: everything after this, the task included, runs
    // where a kill of the job reaches it.
    if (plan.cgroup_procs_fd >= 0) {
        if (::write(plan.cgroup_procs_fd, "0", 1) != 1) report_errno_and_exit(plan.report_fd);
        // A group of its own keeps a terminal's Ctrl-C away from the task.
        ::setpgid(0, 0);
    } else if (::setpgid(0, plan.group) != 0) {
        report_errno_and_exit(plan.report_fd);
    }
    // The child dies with the client. The signal comes when the thread that
    // forked ends, so starts belong on long-lived threads such as the pool.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);

    if (plan.limit_memory) {
        const rlimit limit{plan.memory_limit, plan.memory_limit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) report_errno_and_exit(plan.report_fd);
    }
    // A lower priority is a courtesy to the player, not a condition to run.
    [[maybe_unused]] const int niceness = ::nice(BELOW_NORMAL_NICE);

    if (::dup2(plan.input_fd, 0) < 0 || ::dup2(plan.output_fd, 1) < 0 || ::dup2(plan.output_fd, 2) < 0) {
        report_errno_and_exit(plan.report_fd);
    }
    if (plan.work_dir != nullptr && ::chdir(plan.work_dir) != 0) report_errno_and_exit(plan.report_fd);
    // Descriptors the client opened without close-on-exec (sockets, say)
    // stay with the client. The report pipe must survive until exec itself.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    report_errno_and_exit(plan.report_fd);
}

}  // namespace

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

Result<std::unique_ptr<SandboxProcess>> start_in_job(SandboxJob& job_base, const ExecSpec& spec) {
    auto* job = dynamic_cast<PosixJob*>(&job_base);
    if (job == nullptr) return fail("not a job of this platform's sandbox");
    Unreaped::reap_finished();

    const auto argv = exec_strings(spec.argv);
    const auto envp = spec.env ? exec_strings(*spec.env) : std::vector<char*>();
    auto input = open_file("/dev/null", O_RDONLY);
    if (!input) return fail(input.error());
    auto output = spec.log_path ? open_file(*spec.log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                : open_file("/dev/null", O_WRONLY);
    if (!output) return fail(output.error());
    Fd cgroup_procs;
    if (job->cgroup()) {
        auto opened = open_file(*job->cgroup() / "cgroup.procs", O_WRONLY);
        if (!opened) return fail(opened.error());
        cgroup_procs = std::move(opened.value());
    }
    auto report = ExecReport::open();
    if (!report) return fail(report.error());

    std::lock_guard lock(job->start_mutex());
    ChildPlan plan;
    plan.program = spec.program.c_str();
    plan.argv = argv.data();
    plan.envp = spec.env ? envp.data() : environ;
    plan.work_dir = spec.work_dir ? spec.work_dir->c_str() : nullptr;
    plan.input_fd = input->get();
    plan.output_fd = output->get();
    plan.cgroup_procs_fd = cgroup_procs.get();
    plan.group = job->cgroup() ? 0 : job->group_to_join();
    plan.parent = ::getpid();
    const auto& memory = job->limits().memory_bytes;
    plan.limit_memory = memory && *memory < RLIM_INFINITY;
    plan.memory_limit = memory ? static_cast<rlim_t>(*memory) : 0;
    plan.fd_limit = ::sysconf(_SC_OPEN_MAX);
    plan.report_fd = report->write_fd();

    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::fork();
    const int fork_error = errno;
    if (pid == 0) run_child(plan);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return fail(os_error_text(fork_error));
    if (const auto exec_errno = report->wait_for_exec()) {
        // The child has exited already; reaping it leaves nothing behind.
        reap(pid);
        return fail(os_error_text(*exec_errno));
    }
    if (!job->cgroup() && plan.group == 0) job->set_group(pid);
    Fd exit_fd = open_pidfd(pid);
    return std::unique_ptr<SandboxProcess>(
        std::make_unique<PosixProcess>(pid, std::move(exit_fd), job->kill_record()));
}

}  // namespace posix

Result<std::shared_ptr<SandboxJob>> create_sandbox_job(std::uint64_t job_memory_limit,
                                                       std::uint32_t active_process_limit) {
    return posix::create_job(posix::JobLimits{job_memory_limit, active_process_limit},
                             posix::JobMechanism::best_available);
}

Result<std::unique_ptr<SandboxProcess>> spawn_in_job(SandboxJob& job, const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& work_dir,
                                                     const std::optional<std::filesystem::path>& log_path) {
    posix::ExecSpec spec;
    const std::string& name = program.native();
    auto resolved = posix::resolve_program(name);
    if (!resolved) return fail(os_error_text(ENOENT));
    spec.program = std::move(*resolved);
    spec.argv.push_back(name);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env.emplace();
    for (const auto& [variable, value] : sandbox_environment(environment_variables(), work_dir)) {
        spec.env->push_back(variable + "=" + value);
    }
    // A task without its temporary folder still runs; it fails on its own
    // terms if it needs the folder.
    (void)create_folder_tree(sandbox_temp_dir(work_dir));
    spec.work_dir = work_dir;
    spec.log_path = log_path;
    return posix::start_in_job(job, spec);
}

}  // namespace tarnevo::host
