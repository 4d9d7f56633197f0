#include "host/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "host/os_error.hpp"
#include "host/paths.hpp"
#include "host/posix/child_start.hpp"
#include "host/posix/fd.hpp"

namespace tarnevo::host {

namespace {

using posix::Fd;

struct Pipe {
    Fd read;
    Fd write;
};

tarnevo::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tarnevo::fail(last_os_error_text());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place: it keeps the process group alive, so
    // a later kill of the group cannot reach an unrelated process.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

// Appends what can be read now; false once the writer side is closed.
bool read_available(int fd, std::string& sink) {
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    sink.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
}

// Takes what is in the pipe now and closes it: a writer that lives on is
// neither waited for nor followed, however much it keeps writing.
void drain_without_waiting(Fd& fd, std::string& sink) {
    if (!fd.open()) return;
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    int left = 0;
    if (::ioctl(fd.get(), FIONREAD, &left) != 0) left = 0;
    char buffer[16384];
    ssize_t n;
    while (left > 0 && (n = ::read(fd.get(), buffer, std::min<std::size_t>(sizeof buffer, left))) > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<int>(n);
    }
    fd.reset();
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

tarnevo::Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    auto out = make_pipe();
    if (!out) return tarnevo::fail(out.error());
    auto err = make_pipe();
    if (!err) return tarnevo::fail(err.error());

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    // Nothing of ours beyond the standard streams may reach the child.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A group of its own lets a time-out kill whatever the child started too;
    // signal state is reset so the child does not inherit ours.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    ::posix_spawnattr_setflags(&setup.attr,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    ::posix_spawnattr_setsigdefault(&setup.attr, &default_signals);

    const auto argv_strings = argv_of(program, args);
    const auto argv = posix::exec_strings(argv_strings);
    pid_t pid = 0;
    if (const int rc =
            ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        rc != 0) {
        return tarnevo::fail(os_error_text(rc));
    }
    out->write.reset();
    err->write.reset();

    // A pidfd wakes poll when the child exits; kernels without it get a short
    // poll tick instead.
    Fd exit_fd = posix::open_pidfd(pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    CapturedRun run;
    bool exited = false;
    // The run ends with the child, not with its pipes: whatever it started
    // may hold them open for as long as it lives.
    while (!(exited = has_exited(pid))) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) break;

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const auto watch = [&](const Fd& fd) {
            if (fd.open()) fds[count++] = pollfd{fd.get(), POLLIN, 0};
        };
        watch(out->read);
        watch(err->read);
        watch(exit_fd);
        long long wait_ms = remaining.count() + 1;
        if (!exit_fd.open()) wait_ms = std::min(wait_ms, 50LL);
        if (::poll(fds.data(), count, static_cast<int>(std::min(wait_ms, 1LL << 30))) < 0 && errno != EINTR) {
            const std::string failure = last_os_error_text();
            ::kill(-pid, SIGKILL);
            posix::reap(pid);
            return tarnevo::fail(failure);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (fds[i].fd == out->read.get() && !read_available(out->read.get(), run.out)) out->read.reset();
            if (fds[i].fd == err->read.get() && !read_available(err->read.get(), run.err)) err->read.reset();
        }
    }

    if (!exited) {
        ::kill(-pid, SIGKILL);
        posix::reap(pid);
        return tarnevo::fail("timed out");
    }
    // What the child wrote is in the pipes by now; what it started is left
    // alone, and what that writes later is not the child's output.
    drain_without_waiting(out->read, run.out);
    drain_without_waiting(err->read, run.err);
    run.exit_code = posix::shell_exit_code(posix::reap(pid));
    return run;
}

tarnevo::Status start_detached(const std::string& program, const std::vector<std::string>& args,
                               bool /*no_window*/, const std::filesystem::path& working_folder) {
    const auto resolved = posix::resolve_program(program);
    if (!resolved) return tarnevo::fail(os_error_text(ENOENT));
    auto report = posix::ExecReport::open();
    if (!report) return tarnevo::fail(report.error());
    const auto argv_strings = argv_of(program, args);
    const auto argv = posix::exec_strings(argv_strings);

    // Fork twice: the middle process exits at once and is reaped here, and the
    // grandchild, now owned by init, never becomes our zombie.
    const pid_t middle = ::fork();
    if (middle < 0) return tarnevo::fail(last_os_error_text());
    if (middle == 0) {
        const int report_fd = report->write_fd();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) posix::report_errno(report_fd);
        if (grandchild != 0) ::_exit(0);
        ::setsid();
        if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) {
            posix::report_errno_and_exit(report_fd);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null > 0) {
            ::dup2(null, 0);
            ::close(null);
        }
        // Nothing of ours beyond the standard streams may reach the program:
        // an inherited listening socket would outlive the client's exit.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(resolved->c_str(), argv.data(), environ);
        posix::report_errno_and_exit(report_fd);
    }
    posix::reap(middle);
    if (const auto exec_errno = report->wait_for_exec()) return tarnevo::fail(os_error_text(*exec_errno));
    return {};
}

long long current_process_id() {
    return static_cast<long long>(::getpid());
}

ScriptCall hidden_script_call(const HiddenScript& script) {
    ScriptCall call{"/bin/sh", {"-c", script.sh, "tarnevo-script"}};
    call.args.insert(call.args.end(), script.sh_args.begin(), script.sh_args.end());
    return call;
}

tarnevo::Status start_hidden_script(const HiddenScript& script) {
    const ScriptCall call = hidden_script_call(script);
    return start_detached(call.program, call.args, true, temp_folder());
}

}  // namespace tarnevo::host
