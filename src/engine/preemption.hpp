#pragma once
// The player comes first: input on a rendering desk ends the running task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarnevo {
struct AppState;
}

namespace tarnevo::engine {

// Why a running task is ended; only the log line carries it.
enum class PreemptReason {
    player_input_detected,  // the idle watch
    cancelled_by_core,      // the master's cancel message
    signed_out,             // sign-out
    paused_by_owner,        // the engine switched off
    ota_update,             // the self-update, before the client restarts
};

std::string_view preempt_reason_text(PreemptReason reason);

// Terminates the job in the active-job slot, counts and logs the preemption.
// A call with an empty slot does nothing; of several racing callers exactly
// one finds the job.
void preempt_active_job(AppState& state, PreemptReason reason);

using IdleSource = std::function<std::uint64_t()>;

inline constexpr auto IDLE_WATCH_PERIOD = std::chrono::milliseconds(500);
// Input within this many whole seconds counts as a player at the desk.
inline constexpr std::uint64_t PLAYER_INPUT_SECS = 2;

// One pass of the idle watch: publishes the idle time and preempts a rendering,
// non-dedicated desk on fresh input. Returns whether it preempted.
bool idle_watch_pass(AppState& state, std::uint64_t idle_secs);

// Runs a pass at once and then every 500 ms, for the life of the process.
boost::asio::awaitable<void> idle_watch_loop(AppState& state, IdleSource idle);

}  // namespace tarnevo::engine
