/*
 * Ends the running job on request, and on its own when a player returns to a rendering desk.
 * idle_watch_loop hands each idle reading to idle_watch_pass, which publishes it, decides under
 * `state.mutex`, and calls preempt_active_job. Preemption takes `active_job_mutex` first and
 * `state.mutex` inside it, and other code must keep that order.
 */
#include "engine/preemption.hpp"

#include "base/sleep.hpp"
#include "base/text.hpp"
#include "state/active_job.hpp"
#include "state/app_state.hpp"

namespace tarnevo::engine {

namespace asio = boost::asio;

std::string_view preempt_reason_text(PreemptReason reason) {
    switch (reason) {
        case PreemptReason::player_input_detected:
            return "player_input_detected";
        case PreemptReason::cancelled_by_core:
            return "cancelled_by_core";
        case PreemptReason::signed_out:
            return "signed_out";
        case PreemptReason::paused_by_owner:
            return "paused_by_owner";
        case PreemptReason::ota_update:
            return "ota_update";
    }
    return "player_input_detected";  // not reached: the switch names every reason
}

void preempt_active_job(AppState& state, PreemptReason reason) {
    // The slot stays locked through the count and the log line, so racing
    // callers see one preemption, counted and logged once.
    std::lock_guard slot_lock(state.active_job_mutex);
    std::shared_ptr<ActiveJob> holder = std::move(state.active_job);
    state.active_job.reset();
    if (!holder) return;

    const auto start = std::chrono::steady_clock::now();
    // The slot may hold an entry without a job. Nothing is terminated then, but the preemption is
    // still counted and logged.
    if (holder->job) (void)holder->job->terminate(host::EVICTION_EXIT_CODE);  // a failure still counts
    const auto end = std::chrono::steady_clock::now();
    const double elapsed_ms =
        end > start ? std::chrono::duration<double, std::milli>(end - start).count() : 0.0;

    {
        std::lock_guard lock(state.mutex);
        ++state.inner.preemptions;
    }
    append_log(state, "warn",
               "Preempted active render (" + std::string(preempt_reason_text(reason)) + ") in " +
                   two_decimals(elapsed_ms) + " ms via TerminateJobObject.");
    holder.reset();  // when it was the last holder, the job closes here
}

bool idle_watch_pass(AppState& state, std::uint64_t idle_secs) {
    bool player_at_rendering_desk;
    {
        std::lock_guard lock(state.mutex);
        state.inner.idle_secs = idle_secs;
        // Idle readings of 0 and 1 count as input; 2 does not.
        player_at_rendering_desk = idle_secs < PLAYER_INPUT_SECS && !state.inner.config.dedicated_mode &&
                                   state.inner.desk_state == DeskState::rendering;
    }
    // Called after the block above has released `state.mutex`, which preempt_active_job locks
    // itself.
    if (player_at_rendering_desk) preempt_active_job(state, PreemptReason::player_input_detected);
    return player_at_rendering_desk;
}

asio::awaitable<void> idle_watch_loop(AppState& state, IdleSource idle) {
    for (;;) {
        idle_watch_pass(state, idle());
        // The wait starts when the pass ends, so a slow termination pushes the next reading back.
        co_await sleep_for(IDLE_WATCH_PERIOD);
    }
}

}  // namespace tarnevo::engine
