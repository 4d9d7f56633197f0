#pragma once
// Keeps the desk's GPU figures current and a short history for the chart.

#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo::engine {

inline constexpr std::chrono::milliseconds GPU_TELEMETRY_PERIOD{2500};
inline constexpr std::size_t TELEMETRY_HISTORY_POINTS = 30;

// One GPU sample for a fallback name and VRAM; none when taking it failed.
using GpuSampler = std::function<boost::asio::awaitable<std::optional<std::vector<GpuTelemetry>>>(
    std::string, std::uint32_t)>;

// Replaces the GPU rows and, for a non-empty sample, appends a point made of
// the first row, keeping the newest 30.
void record_gpu_sample(StateInner& inner, std::vector<GpuTelemetry> rows, std::uint64_t now);

// Samples at once and then 2.5 s after each sample, for ever.
boost::asio::awaitable<void> gpu_telemetry_loop(std::shared_ptr<AppState> state, GpuSampler sample);

}  // namespace tarnevo::engine
