#pragma once
// POSIX only: children whose owner let go of them before they ended; each is
// reaped once it has, so none stays a zombie of the client.

#include <sys/types.h>

namespace tarnevo::host::posix {

class Unreaped {
public:
    static void add(pid_t pid);
    static void reap_finished();
};

}  // namespace tarnevo::host::posix
