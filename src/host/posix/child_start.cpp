/*
 * Carries a child process from program lookup to exit code. The parent resolves the program,
 * builds the argument pointers and opens the report pipe before the fork. Afterwards the child
 * writes errno into the pipe if a step fails, while wait_for_exec blocks on the other end. A
 * status from reap can then go through shell_exit_code.
 */
#include "host/posix/child_start.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "host/os_error.hpp"
#include "host/posix/program_search.hpp"

namespace tarnevo::host::posix {

std::optional<std::filesystem::path> resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return std::filesystem::path(program);
    return find_program(program);
}

std::vector<char*> exec_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

Result<Fd> above_standard_streams(int fd) {
    if (fd < 0) return fail(last_os_error_text());
    Fd owned(fd);
    // Descriptor 1, say, is duplicated to the lowest free number from 3 up, and `owned` closes 1
    // on return.
    if (fd > 2) return owned;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(last_os_error_text());
    return Fd(moved);
}

Result<ExecReport> ExecReport::open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
    Fd read(fds[0]);
    auto write = above_standard_streams(fds[1]);
    if (!write) return fail(write.error());
    return ExecReport(std::move(read), std::move(*write));
}

std::optional<int> ExecReport::wait_for_exec() {
    // While the parent held this end, the read below would never see end of file after a
    // successful exec.
    write_.reset();
    int code = 0;
    ssize_t got;
    while ((got = ::read(read_.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    // End of file gives 0 bytes, which means the exec went through.
    if (got == static_cast<ssize_t>(sizeof code)) return code;
    return std::nullopt;
}

void report_errno(int report_fd) {
    // Copied first, since write may change errno.
    const int code = errno;
    [[maybe_unused]] const auto ignored = ::write(report_fd, &code, sizeof code);
}

void report_errno_and_exit(int report_fd) {
    report_errno(report_fd);
    ::_exit(127);
}

// glibc's own pidfd_open declaration lacks C linkage in C++ (glibc 2.36).
Fd open_pidfd(pid_t pid) {
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int shell_exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace tarnevo::host::posix
