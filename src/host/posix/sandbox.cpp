#include "host/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "host/env.hpp"
#include "host/folders.hpp"
#include "host/os_error.hpp"
#include "host/posix/cgroup_job.hpp"
#include "host/posix/child_start.hpp"
#include "host/posix/fd.hpp"
#include "host/posix/job.hpp"
#include "host/posix/reaper.hpp"

namespace tarnevo::host {

namespace posix {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What Windows calls the below-normal priority class.
constexpr int BELOW_NORMAL_NICE = 5;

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
        if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
        const int signal = WTERMSIG(status);
        // SIGKILL carries no code, so the one given to terminate() stands in.
        if (signal == SIGKILL && record_->terminated.load()) return record_->exit_code.load();
        // The shell's convention for a process ended by a signal.
        return static_cast<std::uint32_t>(128 + signal);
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
