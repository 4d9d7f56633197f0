/*
 * Clears a socket's inherit flag; the signal function is empty, since Windows has no SIGPIPE.
 */
#include "host/socket_private.hpp"

#include <windows.h>

namespace tarnevo::host {

void keep_socket_private(std::uintptr_t native_socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(native_socket), HANDLE_FLAG_INHERIT, 0);
}

void ignore_broken_pipe_signal() {}

}  // namespace tarnevo::host
