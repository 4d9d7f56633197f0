/*
 * Samples the GPUs in an endless loop and stores the rows and the chart history under the state's
 * mutex, which is not held across an await.
 */
#include "engine/telemetry.hpp"

#include "base/sleep.hpp"

namespace tarnevo::engine {

namespace asio = boost::asio;

void record_gpu_sample(StateInner& inner, std::vector<GpuTelemetry> rows, std::uint64_t now) {
    // An empty sample clears the rows but adds no point. The point has to be made before the rows
    // are moved away below.
    if (!rows.empty()) {
        // At 30 points the oldest goes first, so the push brings the count back to 30.
        if (inner.telemetry_history.size() >= TELEMETRY_HISTORY_POINTS) inner.telemetry_history.pop_front();
        const GpuTelemetry& first = rows.front();
        inner.telemetry_history.push_back(TelemetryPoint{now, first.util_pct, first.temp_c, first.power_w});
    }
    inner.gpus = std::move(rows);
}

asio::awaitable<void> gpu_telemetry_loop(std::shared_ptr<AppState> state, GpuSampler sample) {
    for (;;) {
        std::string name;
        std::uint32_t vram_mb = 0;
        {
            std::lock_guard lock(state->mutex);
            name = state->inner.hardware.gpu_name;
            vram_mb = state->inner.hardware.vram_mb;
        }
        auto rows = co_await sample(std::move(name), vram_mb);
        // After a failed sample the old rows stay as they were.
        if (rows) {
            const std::uint64_t now = unix_now();
            std::lock_guard lock(state->mutex);
            record_gpu_sample(state->inner, std::move(*rows), now);
        }
        co_await sleep_for(GPU_TELEMETRY_PERIOD);
    }
}

}  // namespace tarnevo::engine
