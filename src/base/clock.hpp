#pragma once

#include <cstdint>

namespace tarnevo {

// Whole seconds since 1970, 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace tarnevo
