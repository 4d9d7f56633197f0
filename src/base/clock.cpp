/*
 * Reads the system clock as a count of seconds in an unsigned type.
 */
#include "base/clock.hpp"

#include <chrono>

namespace tarnevo {

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Without the check, -1 would wrap to 2^64 - 1.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace tarnevo
