#pragma once
// Measuring the desk: the eviction proof on demand and the first-run
// benchmark that rates the desk for the service.

#include "base/records.hpp"
#include "base/result.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::engine {

// The blocking measurements, each run off the worker threads; a failure text
// names a task that ended without a result. Tests put stand-ins here.
struct MeasureTools {
    // Looks for the AI worker in the given data folder.
    std::function<boost::asio::awaitable<Result<HardwareInfo>>(std::filesystem::path data_folder)>
        probe_hardware;
    std::function<boost::asio::awaitable<Result<std::vector<GpuTelemetry>>>(std::string fallback_name,
                                                                            std::uint32_t fallback_vram_mb)>
        sample_gpus;
    // The proof's own failure and a failed task alike.
    std::function<boost::asio::awaitable<Result<EvictionProofReport>>(std::uint64_t runs)> prove_eviction;
};

// The real probes and proof, on `pool`, which must outlive every use.
MeasureTools blocking_measure_tools(boost::asio::thread_pool& pool);

inline constexpr std::uint64_t PROOF_RUNS = 20;
inline constexpr std::string_view BENCHMARK_BUSY = "Benchmark already running";

// "Eviction proof (20 runs): p50=1.23 ms · p99=… · residuals=0 (SLA PASS <= 50 ms)"
std::string eviction_proof_summary(const EvictionProofReport& proof);

// Runs the 20-run proof, keeps it as the desk's last proof and logs its summary.
boost::asio::awaitable<Result<EvictionProofReport>> record_eviction_proof(AppState& state,
                                                                          const MeasureTools& tools);

// 0-100: VRAM, Blender, eviction and latency points.
std::uint32_t benchmark_score(std::uint32_t vram_total_mb, bool blender_ready, bool sla_pass,
                              std::uint64_t latency_ms);
// US dollars a month for `gpu_count` GPUs sharing `vram_total_mb`; saturates.
std::uint32_t estimate_monthly_usd(std::uint32_t vram_total_mb, std::uint64_t gpu_count);
// The larger of the probe's figure and the rows' sum, which saturates.
std::uint32_t total_vram_mb(std::uint32_t probed_vram_mb, const std::vector<GpuTelemetry>& rows);

// Latency, inventory, proof, score: stored in the configuration and saved.
// One at a time per process; a second caller gets "Benchmark already running".
boost::asio::awaitable<Result<BenchmarkReport>> run_first_run_benchmark(AppState& state,
                                                                        const MeasureTools& tools);

// The benchmark as a task of its own, its outcome dropped.
boost::asio::awaitable<void> run_benchmark_task(std::shared_ptr<AppState> state,
                                                std::shared_ptr<const MeasureTools> tools);

}  // namespace tarnevo::engine
