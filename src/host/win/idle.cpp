/*
 * Measures the time since the last user input, or 0 when Windows cannot tell.
 */
#include "host/idle.hpp"

#include <windows.h>

namespace tarnevo::host {

std::uint64_t idle_seconds() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(info);
    if (!GetLastInputInfo(&info)) return 0;
    // dwTime is a 32-bit tick count that wraps after about 49.7 days, so the current count is cut
    // to match.
    return idle_seconds_from_ticks(static_cast<std::uint32_t>(GetTickCount64()), info.dwTime);
}

}  // namespace tarnevo::host
