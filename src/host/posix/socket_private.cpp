#include "host/socket_private.hpp"

#include <fcntl.h>

namespace tarnevo::host {

void keep_socket_private(std::uintptr_t native_socket) {
    const int fd = static_cast<int>(native_socket);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tarnevo::host
