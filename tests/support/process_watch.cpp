/*
 * Waits for processes or conditions against a steady clock, and finds processes by their working
 * folder. Each wait turns its limit into one deadline at the start, so a list of processes shares
 * the limit. The end of a process is seen through a handle on Windows and a pidfd elsewhere,
 * neither of which requires it to be the caller's child.
 */
#include "support/process_watch.hpp"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tarnevo::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    // Rounds up, so 0.3 ms left waits 1 ms instead of spinning; a passed deadline gives 0, a check
    // without waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

#ifndef _WIN32
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
#endif

// Waits for one process to end, at most until `deadline`.
bool wait_gone(long long pid, Clock::time_point deadline) {
#ifdef _WIN32
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;  // no such process any more
    const bool ended =
        ::WaitForSingleObject(process, static_cast<DWORD>(remaining_ms(deadline))) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
#else
    const int fd = open_pidfd(static_cast<pid_t>(pid));
    // ESRCH means the process is already gone; another failure is reported as not ended.
    if (fd < 0) return errno == ESRCH;
    pollfd exit{fd, POLLIN, 0};
    int ready;
    // A signal may interrupt poll; the retry waits only for what is left of the deadline.
    while ((ready = ::poll(&exit, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
    }
    ::close(fd);
    // A pidfd becomes readable when its process exits, even before it is reaped; 0 means time ran
    // out.
    return ready > 0;
#endif
}

}  // namespace

bool wait_processes_gone(const std::vector<long long>& pids, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (const long long pid : pids) {
        if (!wait_gone(pid, deadline)) return false;
    }
    return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Tested before the clock, so the condition runs at least once even with a zero limit.
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<long long> processes_working_in(const std::filesystem::path& folder) {
    std::vector<long long> pids;
#ifndef _WIN32
    std::error_code ec;
    // The cwd links hold resolved paths, so a folder reached through a symlink would not match
    // without this.
    const auto wanted = std::filesystem::canonical(folder, ec);
    if (ec) return pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        // Unreadable for a zombie, whose working folder is already released.
        const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_ec);
        if (!link_ec && cwd == wanted) pids.push_back(std::stoll(name));
    }
#else
    (void)folder;
#endif
    return pids;
}

}  // namespace tarnevo::test
