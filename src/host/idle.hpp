#pragma once
// How long the desk has been without keyboard or mouse input.

#include <cstdint>

namespace tarnevo::host {

// Whole seconds since the last user input; 0 when it cannot be read (which
// counts as input just now).
std::uint64_t idle_seconds();

// Elapsed whole seconds between two 32-bit millisecond tick readings, right
// across the wrap of the tick counter.
constexpr std::uint64_t idle_seconds_from_ticks(std::uint32_t now_ticks, std::uint32_t last_input_ticks) {
    return static_cast<std::uint32_t>(now_ticks - last_input_ticks) / 1000u;
}

}  // namespace tarnevo::host
