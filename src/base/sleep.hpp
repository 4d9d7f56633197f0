#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tarnevo {

// Waits on the caller's executor. A cancelled wait just ends the pause early:
// the loops that sleep between cycles treat it like the time being up.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace tarnevo
