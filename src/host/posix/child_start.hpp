#pragma once
// The pieces of starting a child process that the sandbox and the plain
// process runner share: the program resolved and argv built before the fork,
// the pipe that carries a failed exec back, the pidfd that tells when the
// child ends, and its exit status. What runs between fork and exec is
// async-signal-safe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host/posix/fd.hpp"

namespace tarnevo::host::posix {

// The file to execute: a name with a '/' as it is (exec then fails with its
// own reason for a file it cannot run), any other name searched on PATH.
// Done before the fork: a PATH search is not async-signal-safe.
std::optional<std::filesystem::path> resolve_program(const std::string& program);

// The strings' C forms for exec, ending with a null pointer; the strings
// stay owned by `strings`.
std::vector<char*> exec_strings(const std::vector<std::string>& strings);

// Owns `fd`, moved above 0-2 when it is one of them: the child's standard
// streams are set up there and would overwrite it. A negative `fd` (a failed
// open) fails with the last OS error.
Result<Fd> above_standard_streams(int fd);

// The pipe through which a child says why it could not exec: a successful
// exec closes it (close-on-exec), a failed one writes errno to it.
class ExecReport {
public:
    static Result<ExecReport> open();

    // The end the child writes to; above the standard streams.
    int write_fd() const { return write_.get(); }

    // In the parent, after the fork: lets go of its own write end, then
    // waits until the child has executed (none) or reports (its errno).
    std::optional<int> wait_for_exec();

private:
    ExecReport(Fd read, Fd write) : read_(std::move(read)), write_(std::move(write)) {}

    Fd read_;
    Fd write_;
};

// In the child, between fork and exec: writes errno to the report pipe.
void report_errno(int report_fd);
// ... and ends the child with the shell's code for a program that would not run.
[[noreturn]] void report_errno_and_exit(int report_fd);

// A descriptor that becomes readable when the process ends; not open on
// kernels before 5.3, which have no pidfds.
Fd open_pidfd(pid_t pid);

// Waits for the child to end, reaps it and returns its wait status.
int reap(pid_t pid);

// The shell's convention: the exit code, or 128 plus the signal for a
// process ended by one; -1 for any other status.
int shell_exit_code(int wait_status);

}  // namespace tarnevo::host::posix
