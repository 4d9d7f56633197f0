#pragma once

#include <cstdint>

namespace tarnevo::host {

// Keeps a socket out of every child process the client starts (task
// processes, browsers, probes): an inherited listener would keep its port
// open after the client is gone.
void keep_socket_private(std::uintptr_t native_socket);

// Called once at start-up, before any connection exists: a write to a
// connection its peer has closed then fails with an error instead of ending
// the whole client. POSIX raises SIGPIPE for it (sendfile has no flag to
// avoid that); Windows never does. The processes the client starts get the
// default disposition back.
void ignore_broken_pipe_signal();

}  // namespace tarnevo::host
