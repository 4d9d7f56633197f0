/*
 * Keeps a process-wide list of child pids behind a mutex and, when asked, collects the ended ones
 * without blocking.
 */
#include "host/posix/reaper.hpp"

#include <sys/wait.h>

#include <mutex>
#include <vector>

namespace tarnevo::host::posix {

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::vector<pid_t>& pids() {
    static std::vector<pid_t> list;
    return list;
}

}  // namespace

void Unreaped::add(pid_t pid) {
    std::lock_guard lock(mutex());
    pids().push_back(pid);
}

void Unreaped::reap_finished() {
    std::lock_guard lock(mutex());
    std::erase_if(pids(), [](pid_t pid) {
        int status = 0;
        // Zero means still running, so the pid stays; a reaped child or an error such as ECHILD
        // drops it.
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

}  // namespace tarnevo::host::posix
