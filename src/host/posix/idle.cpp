#include "host/idle.hpp"

#include "host/env.hpp"
#include "host/posix/x_idle.hpp"

namespace tarnevo::host {

std::uint64_t idle_seconds() {
    // Never destroyed: the idle watch may still read while the process exits.
    static auto* const source = new posix::XIdleSource(get_env("DISPLAY").value_or(""));
    return source->seconds();
}

}  // namespace tarnevo::host
