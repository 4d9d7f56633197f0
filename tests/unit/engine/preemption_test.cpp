/*
 * Preempts a fake job held in a real AppState and checks what is left: terminations counted by the
 * job, an emptied slot, one log entry and the preemption counter. The slot has its own lock,
 * active_job_mutex, while logs, counter, config and desk state sit in inner under mutex. The idle
 * tests set up the desk first and then pass the idle seconds in as a number, so they need neither
 * real input nor waiting.
 */
#include "engine/preemption.hpp"

#include "host/idle.hpp"
#include "state/active_job.hpp"
#include "support/fake_job.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarnevo {
namespace {

// Copies the entries out under the lock and releases it on return, so a test can lock the same
// mutex itself afterwards.
std::vector<LogEntry> logs(AppState& state) {
    std::lock_guard lock(state.mutex);
    return state.inner.logs.entries();
}

// The caller shares ownership of the job, so its counts can still be read once preemption has
// emptied the slot.
std::shared_ptr<test::FakeJob> put_job(AppState& state) {
    auto job = std::make_shared<test::FakeJob>();
    std::lock_guard lock(state.active_job_mutex);
    state.active_job = std::make_shared<ActiveJob>(ActiveJob{job});
    return job;
}

TEST(PreemptTest, RacingCallersPreemptOnce) {
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    auto job = put_job(*state);
    std::vector<std::thread> callers;
    // Whichever caller comes first wins and its reason is the one logged, so the message checks
    // below leave the reason in the middle open.
    for (const auto reason :
         {engine::PreemptReason::player_input_detected, engine::PreemptReason::signed_out,
          engine::PreemptReason::paused_by_owner, engine::PreemptReason::cancelled_by_core}) {
        callers.emplace_back([&, reason] { engine::preempt_active_job(*state, reason); });
    }
    // Once all callers have ended, the job and the slot can be read without active_job_mutex.
    for (auto& t : callers) t.join();
    EXPECT_EQ(job->terminations, 1);
    EXPECT_EQ(job->last_code, host::EVICTION_EXIT_CODE);
    EXPECT_FALSE(state->active_job);
    auto entries = logs(*state);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "warn");
    EXPECT_TRUE(entries[0].msg.starts_with("Preempted active render (")) << entries[0].msg;
    EXPECT_TRUE(entries[0].msg.ends_with(" ms via TerminateJobObject.")) << entries[0].msg;
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->inner.preemptions, 1u);
}

// The reason reaches the operator only through the log line, spelled as here.
TEST(PreemptTest, EachReasonIsSpelledInTheLogLine) {
    const std::pair<engine::PreemptReason, std::string_view> cases[] = {
        {engine::PreemptReason::player_input_detected, "player_input_detected"},
        {engine::PreemptReason::cancelled_by_core, "cancelled_by_core"},
        {engine::PreemptReason::signed_out, "signed_out"},
        {engine::PreemptReason::paused_by_owner, "paused_by_owner"},
        {engine::PreemptReason::ota_update, "ota_update"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(engine::preempt_reason_text(reason), text);
        // A fresh state for each reason keeps the log at exactly one entry.
        test::TempDir dir;
        auto state = test::make_state(dir.path());
        put_job(*state);
        engine::preempt_active_job(*state, reason);
        auto entries = logs(*state);
        ASSERT_EQ(entries.size(), 1u) << text;
        EXPECT_TRUE(entries[0].msg.starts_with("Preempted active render (" + std::string(text) + ") in "))
            << entries[0].msg;
    }
}

TEST(PreemptTest, EmptySlotDoesNothing) {
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    // With no job to end, a call adds neither a log line nor a count.
    engine::preempt_active_job(*state, engine::PreemptReason::cancelled_by_core);
    EXPECT_TRUE(logs(*state).empty());
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->inner.preemptions, 0u);
}

TEST(IdleWatchTest, PreemptsOnlyARenderingNonDedicatedDeskOnFreshInput) {
    struct Case {
        std::uint64_t idle;
        bool dedicated;
        DeskState desk_state;
        bool preempts;
    };
    // The first three rows put the limit between 1 and 2 idle seconds. The others keep idle at 0
    // and change one other condition, which alone must prevent preemption.
    const Case cases[] = {
        {0, false, DeskState::rendering, true},  {1, false, DeskState::rendering, true},
        {2, false, DeskState::rendering, false}, {0, true, DeskState::rendering, false},
        {0, false, DeskState::free, false},      {0, false, DeskState::player, false},
        {0, false, DeskState::paused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(desk_state_text(c.desk_state)) + " idle " + std::to_string(c.idle));
        test::TempDir dir;
        auto state = test::make_state(dir.path());
        auto job = put_job(*state);
        {
            std::lock_guard lock(state->mutex);
            state->inner.config.dedicated_mode = c.dedicated;
            state->inner.desk_state = c.desk_state;
        }
        EXPECT_EQ(engine::idle_watch_pass(*state, c.idle), c.preempts);
        EXPECT_EQ(job->terminations, c.preempts ? 1 : 0);
        std::lock_guard lock(state->mutex);
        // The idle time is stored on every pass, also when nothing is preempted.
        EXPECT_EQ(state->inner.idle_secs, c.idle);
    }
}

TEST(IdleWatchTest, TickArithmeticSurvivesTheWrap) {
    EXPECT_EQ(host::idle_seconds_from_ticks(5000, 2000), 3u);
    // The difference is taken modulo 2^32: 999 ticks up to the wrap and 1500 after it make 2499
    // ms, cut down to 2 whole seconds.
    EXPECT_EQ(host::idle_seconds_from_ticks(1500, 0xFFFFFFFFu - 998), 2u);  // wrapped 2.5 s ago
    EXPECT_EQ(host::idle_seconds_from_ticks(7, 7), 0u);
}

}  // namespace
}  // namespace tarnevo
