/*
 * Marks a socket close-on-exec so that started programs do not inherit it, and makes writes to a
 * broken pipe return an error instead of ending the process.
 */
#include "host/socket_private.hpp"

#include <fcntl.h>

#include <csignal>

namespace tarnevo::host {

void keep_socket_private(std::uintptr_t native_socket) {
    const int fd = static_cast<int>(native_socket);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void ignore_broken_pipe_signal() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tarnevo::host
