/*
 * Covers the log ring on its own and inside the application state, where append_log_str adds one
 * stamped entry.
 */
#include "state/log_ring.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>

namespace tarnevo {
namespace {

TEST(LogRingTest, KeepsTheNewest120InOrder) {
    LogRing ring;
    // Five more than the 120 kept, so 1 to 5 drop out and 6 becomes the oldest.
    for (int i = 1; i <= 125; ++i) ring.push(LogEntry{0, "info", std::to_string(i)});
    auto entries = ring.entries();
    ASSERT_EQ(entries.size(), 120u);
    EXPECT_EQ(entries.front().msg, "6");
    EXPECT_EQ(entries.back().msg, "125");
    EXPECT_EQ(ring.oldest().msg, "6");
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_EQ(std::stoi(entries[i].msg), std::stoi(entries[i - 1].msg) + 1);
    }
}

TEST(LogRingTest, AppendStampsTimeAndLevel) {
    AppState state;
    const auto before = unix_now();
    append_log_str(state, "warn", "line \"one\"\n");
    std::lock_guard lock(state.mutex);
    auto entries = state.inner.logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "warn");
    EXPECT_EQ(entries[0].msg, "line \"one\"\n");
    // The clock may tick after before is read, so the stamp is bounded only from below.
    EXPECT_GE(entries[0].ts, before);
}

}  // namespace
}  // namespace tarnevo
