// Which pairing attempts a desk makes, at given times.

#include "engine/pairing_gate.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnevo::engine {
namespace {

using namespace std::chrono_literals;
using Clock = PairingGate::Clock;

TEST(PairingGate, OneAttemptAtATimeOnePerPeriodAndARefusedKeyWaits) {
    Clock::duration now{};
    auto gate = std::make_shared<PairingGate>([&now] { return Clock::time_point(now); });
    enum class Step { try_start, finish_refused, finish_other, drop };
    struct Case {
        Clock::duration at;
        Step step;
        std::string key;
        bool started = false;  // for try_start: whether the attempt may start
    };
    const Case cases[] = {
        {0s, Step::try_start, "key-a", true},
        {1s, Step::try_start, "key-b", false},   // one runs
        {30s, Step::try_start, "key-b", false},  // however long it takes
        {31s, Step::finish_refused, "key-a"},
        {31s, Step::try_start, "key-b", true},  // its start was long ago
        {32s, Step::finish_refused, "key-b"},
        {32s, Step::try_start, "key-c", false},  // within a period of the last start
        {33s - 1ms, Step::try_start, "key-c", false},
        {33s, Step::try_start, "key-a", false},  // refused 2 s ago
        {33s, Step::try_start, "key-c", true},
        {33s, Step::finish_other, "key-c"},
        {91s - 1ms, Step::try_start, "key-a", false},  // a minute after its refusal, less a moment
        {91s, Step::try_start, "key-b", false},        // refused a second later than key-a
        {91s, Step::try_start, "key-a", true},
        {91s, Step::finish_other, "key-a"},  // not refused this time
        {93s, Step::try_start, "key-b", true},
        {93s, Step::finish_other, "key-b"},
        {95s, Step::try_start, "key-a", true},
        // An attempt left without a word (a failure thrown, a task that never
        // ran) ends all the same, as one whose key was not refused.
        {96s, Step::drop, "key-a"},
        {97s, Step::try_start, "key-a", true},
        {97s, Step::finish_refused, "key-a"},
        {97s, Step::finish_other, "key-a"},  // only the first word counts
        {99s, Step::try_start, "key-a", false},
    };
    std::map<std::string, PairingAttempt> running;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count()) +
                     " ms, " + c.key);
        now = c.at;
        switch (c.step) {
            case Step::try_start: {
                std::optional<PairingAttempt> attempt = gate->try_start(c.key);
                EXPECT_EQ(attempt.has_value(), c.started);
                if (attempt) {
                    running.erase(c.key);
                    running.emplace(c.key, std::move(*attempt));
                }
                break;
            }
            case Step::finish_refused:
                running.at(c.key).finish(true);
                break;
            case Step::finish_other:
                running.at(c.key).finish(false);
                break;
            case Step::drop:
                running.erase(c.key);
                break;
        }
    }
}

}  // namespace
}  // namespace tarnevo::engine
