/*
 * Puts GPU samples into the state, directly through record_gpu_sample and through the loop with a
 * sampler that fails. A sample replaces the whole GPU list, and its first row is added to a
 * history of at most 30 points. The loop is a coroutine that advances only while the test runs its
 * io_context.
 */
#include "engine/telemetry.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnevo::engine {
namespace {

GpuTelemetry row(std::uint32_t index, std::uint32_t util, std::uint32_t temp, float power) {
    GpuTelemetry gpu;
    gpu.index = index;
    gpu.name = "GPU " + std::to_string(index);
    gpu.util_pct = util;
    gpu.temp_c = temp;
    gpu.power_w = power;
    return gpu;
}

TEST(GpuTelemetryLoopTest, HistoryKeepsTheNewestThirtyPointsInOrder) {
    StateInner inner;
    // One sample more than the history holds: the point of i = 0, time 1000, drops out, so the
    // front is i = 1 with 1001, 1, 41 and 101.
    for (std::uint32_t i = 0; i < 31; ++i)
        record_gpu_sample(inner, {row(0, i, 40 + i, 100.0f + i)}, 1000 + i);

    ASSERT_EQ(inner.telemetry_history.size(), 30u);
    EXPECT_EQ(inner.telemetry_history.front(), (TelemetryPoint{1001, 1, 41, 101.0f}));
    EXPECT_EQ(inner.telemetry_history.back(), (TelemetryPoint{1030, 30, 70, 130.0f}));
    for (std::size_t i = 1; i < inner.telemetry_history.size(); ++i) {
        EXPECT_LT(inner.telemetry_history[i - 1].ts, inner.telemetry_history[i].ts);
    }
}

TEST(GpuTelemetryLoopTest, AllRowsReplaceTheListAndOnlyTheFirstMakesThePoint) {
    StateInner inner;
    record_gpu_sample(inner, {row(0, 10, 50, 120.0f), row(1, 90, 80, 300.0f)}, 7);
    ASSERT_EQ(inner.gpus.size(), 2u);
    EXPECT_EQ(inner.gpus[1].name, "GPU 1");
    ASSERT_EQ(inner.telemetry_history.size(), 1u);
    EXPECT_EQ(inner.telemetry_history[0], (TelemetryPoint{7, 10, 50, 120.0f}));

    // An empty sample still counts as a reading: it clears the list, but with no first row it adds
    // no point.
    record_gpu_sample(inner, {}, 8);
    EXPECT_TRUE(inner.gpus.empty());
    EXPECT_EQ(inner.telemetry_history.size(), 1u);
}

TEST(GpuTelemetryLoopTest, AFailedSampleChangesNothing) {
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    const auto before = state->inner.gpus;
    std::string asked_name;
    // Declared before io and so destroyed after it: a loop still suspended in io is gone before
    // the sampler and the name it refers to.
    GpuSampler failing =
        [&](std::string name,
            std::uint32_t) -> boost::asio::awaitable<std::optional<std::vector<GpuTelemetry>>> {
        asked_name = name;
        co_return std::nullopt;
    };
    boost::asio::io_context io;
    boost::asio::co_spawn(io, gpu_telemetry_loop(state, failing), boost::asio::detached);
    // The time limit ends the run even if the loop is still waiting for its next turn.
    io.run_for(std::chrono::milliseconds(200));

    EXPECT_EQ(asked_name, "Unknown GPU");  // the probed name is the fallback row's
    EXPECT_EQ(state->inner.gpus, before);
    EXPECT_TRUE(state->inner.telemetry_history.empty());
}

}  // namespace
}  // namespace tarnevo::engine
