#pragma once

#include <cstdint>

namespace tarnevo::host {

// Keeps a socket out of every child process the client starts (task
// processes, browsers, probes): an inherited listener would keep its port
// open after the client is gone.
void keep_socket_private(std::uintptr_t native_socket);

}  // namespace tarnevo::host
