/*
 * Rates a desk by measuring service latency, then hardware and GPUs, then eviction speed, and
 * turns the figures into a score and a monthly dollar estimate. The measurements come in as
 * MeasureTools callables, whose real versions put blocking work on a thread pool while the
 * coroutines here await it. Results are shared through AppState, whose mutex is held for short
 * blocks and released before each co_await. `bench_running` admits one benchmark at a time, and
 * BenchmarkRun clears it when a run ends early. The finished report goes into the configuration
 * first and is saved after that.
 */
#include "engine/measure.hpp"

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "engine/service.hpp"
#include "host/eviction_proof.hpp"
#include "host/gpu.hpp"
#include "host/hardware.hpp"
#include "host/paths.hpp"
#include "state/config.hpp"

#include <limits>

namespace tarnevo::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view DETECTING_STAGE = "Detecting GPUs, VRAM & Blender Cycles\u2026";
constexpr std::string_view PROVING_STAGE = "Measuring 20\u00d7 Windows JobObject eviction (<50 ms SLA)\u2026";
// The latency when the check succeeded without one, and when it failed.
constexpr std::uint64_t UNMEASURED_LATENCY_MS = 25;
// In latency_points this earns 3, the lowest tier, while the 25 above earns the full 10.
constexpr std::uint64_t OFFLINE_LATENCY_MS = 999;

std::string probing_stage() {
    return "Probing " + std::string(SERVICE_HOST_NAME) + " latency\u2026";
}

// Tiers are tested from the top, so the first match wins, and the floor is 30 even for 0 MB. The
// input is the desk's total, not one card's: two 8192 MB cards make 16384 and earn 50.
std::uint32_t vram_points(std::uint32_t vram_total_mb) {
    if (vram_total_mb >= 24576) return 55;
    if (vram_total_mb >= 16384) return 50;
    if (vram_total_mb >= 11264) return 45;
    if (vram_total_mb >= 8192) return 40;
    return 30;
}

// The bounds are exclusive: 60 ms still earns 10, 61 ms earns 7, and 151 ms earns 3.
std::uint32_t latency_points(std::uint64_t latency_ms) {
    if (latency_ms < 61) return 10;
    if (latency_ms < 151) return 7;
    return 3;
}

// The rate for one GPU, by its share of the memory. It must never return 0, because
// estimate_monthly_usd divides by it.
std::uint64_t monthly_rate_usd(std::uint64_t gib_per_gpu) {
    if (gib_per_gpu >= 24) return 115;
    if (gib_per_gpu >= 16) return 85;
    if (gib_per_gpu >= 11) return 65;
    if (gib_per_gpu >= 8) return 48;
    return 24;
}

// Clears the busy flag on every way out of the benchmark, exceptions
// included, unless the success path has already stored its own ending.
class BenchmarkRun {
public:
    explicit BenchmarkRun(AppState& state) : state_(state) {}
    ~BenchmarkRun() {
        // After success the flag is already down and another run may have raised it again.
        // Clearing here would release that run's claim and wipe its stage, or blank the "Verified"
        // text this run left.
        if (finished_) return;
        // Takes the mutex itself, so the object must not be destroyed with that lock held. The
        // benchmark keeps its locks in inner blocks that close before this runs.
        std::lock_guard lock(state_.mutex);
        state_.inner.bench_running = false;
        state_.inner.bench_stage.clear();
    }
    BenchmarkRun(const BenchmarkRun&) = delete;
    BenchmarkRun& operator=(const BenchmarkRun&) = delete;

    void finished() { finished_ = true; }

private:
    AppState& state_;
    bool finished_ = false;
};

void set_stage(AppState& state, std::string_view stage) {
    std::lock_guard lock(state.mutex);
    state.inner.bench_stage = std::string(stage);
}

}  // namespace

MeasureTools blocking_measure_tools(asio::thread_pool& pool) {
    MeasureTools tools;
    tools.probe_hardware =
        [&pool](std::filesystem::path data_folder) -> asio::awaitable<Result<HardwareInfo>> {
        // `data_folder` can be captured by reference because it lives in this coroutine's frame
        // until the await ends. `pool` is reached through the closure, so the MeasureTools holding
        // it must outlive a pending call.
        co_return co_await run_blocking_task(pool, [&] { return host::probe_hardware(data_folder); });
    };
    tools.sample_gpus = [&pool](std::string name,
                                std::uint32_t vram_mb) -> asio::awaitable<Result<std::vector<GpuTelemetry>>> {
        // Without the tool there is nothing to wait for: a hop to the pool and
        // back would only wake two more threads every 2.5 s.
        if (auto known = host::gpu_telemetry_without_blocking(name, vram_mb)) co_return std::move(*known);
        co_return co_await run_blocking_task(pool, [&] { return host::gpu_telemetry(name, vram_mb); });
    };
    tools.prove_eviction = [&pool](std::uint64_t runs) -> asio::awaitable<Result<EvictionProofReport>> {
        auto proved = co_await run_blocking_task(pool, [runs] { return host::run_eviction_proof(runs); });
        if (!proved) co_return fail(proved.error());
        co_return std::move(*proved);
    };
    return tools;
}

// The verdict text follows `sla_pass` as the proof set it and is not worked out again from the
// printed milliseconds.
std::string eviction_proof_summary(const EvictionProofReport& proof) {
    return "Eviction proof (" + std::to_string(proof.runs) + " runs): p50=" + two_decimals(proof.p50_ms) +
           " ms \u00b7 p99=" + two_decimals(proof.p99_ms) + " ms \u00b7 max=" + two_decimals(proof.max_ms) +
           " ms \u00b7 residuals=" + std::to_string(proof.residual_processes) + " (" +
           (proof.sla_pass ? "SLA PASS <= 50 ms" : "SLA FAIL") + ")";
}

asio::awaitable<Result<EvictionProofReport>> record_eviction_proof(AppState& state,
                                                                   const MeasureTools& tools) {
    Result<EvictionProofReport> proof = co_await tools.prove_eviction(PROOF_RUNS);
    // A failed proof returns before the state is touched, so the desk keeps its earlier
    // `last_proof` and no summary is logged.
    if (!proof) co_return proof;
    {
        std::lock_guard lock(state.mutex);
        state.inner.last_proof = *proof;
    }
    append_log(state, proof->sla_pass ? "ok" : "warn", eviction_proof_summary(*proof));
    co_return proof;
}

// The parts peak at 55 + 15 + 20 + 10 = 100. A desk with 8192 MB, Blender, a passed proof and 61
// ms gets 40 + 15 + 20 + 7 = 82.
std::uint32_t benchmark_score(std::uint32_t vram_total_mb, bool blender_ready, bool sla_pass,
                              std::uint64_t latency_ms) {
    return vram_points(vram_total_mb) + (blender_ready ? 15 : 0) + (sla_pass ? 20 : 0) +
           latency_points(latency_ms);
}

std::uint32_t estimate_monthly_usd(std::uint32_t vram_total_mb, std::uint64_t gpu_count) {
    // Counting zero GPUs as one keeps the division below defined.
    if (gpu_count == 0) gpu_count = 1;
    // Both divisions drop the remainder. For example, 24576 MB on 2 GPUs is 24 GiB, so 12 each,
    // which gives a rate of 65 and an estimate of 130.
    const std::uint64_t gib_per_gpu = (vram_total_mb / 1024) / gpu_count;
    const std::uint64_t rate = monthly_rate_usd(gib_per_gpu);
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
    // Tested by division before multiplying, so the product cannot wrap. A count that passes gives
    // a product that fits 32 bits, and the cast below loses nothing.
    if (gpu_count > MAX / rate) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(gpu_count * rate);
}

std::uint32_t total_vram_mb(std::uint32_t probed_vram_mb, const std::vector<GpuTelemetry>& rows) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t sum = 0;
    // Clamped at each step, so the sum stays within 32 bits for the cast. With no rows it stays 0
    // and the probed figure wins; with a probe of 8192 and two rows of 8192 the result is 16384.
    for (const GpuTelemetry& row : rows) sum = std::min(MAX, sum + row.vram_total_mb);
    return std::max(probed_vram_mb, static_cast<std::uint32_t>(sum));
}

asio::awaitable<Result<BenchmarkReport>> run_first_run_benchmark(AppState& state, const MeasureTools& tools) {
    {
        std::lock_guard lock(state.mutex);
        // The test and the set share one lock, so two callers arriving together cannot both get
        // through.
        if (state.inner.bench_running) co_return fail(std::string(BENCHMARK_BUSY));
        state.inner.bench_running = true;
        state.inner.bench_stage = probing_stage();
    }
    // Created only once this run owns the busy flag. Made any earlier, a refused caller's
    // destructor would clear the flag of the run in progress.
    BenchmarkRun run(state);
    append_log_str(state, "info", "Starting first-run desk readiness benchmark\u2026");

    const bool online = co_await check_internet(state);
    BenchmarkReport report;
    {
        std::lock_guard lock(state.mutex);
        // A latency already in the state wins over both constants, even when the check reported
        // offline.
        report.latency_ms =
            state.inner.internet_latency_ms.value_or(online ? UNMEASURED_LATENCY_MS : OFFLINE_LATENCY_MS);
    }
    set_stage(state, DETECTING_STAGE);

    const std::filesystem::path data = data_folder(state);
    Result<HardwareInfo> probed = co_await tools.probe_hardware(data);
    if (!probed) co_return fail("Hardware probe failed: " + probed.error());
    HardwareInfo& hardware = *probed;
    Result<std::vector<GpuTelemetry>> sampled =
        co_await tools.sample_gpus(hardware.gpu_name, hardware.vram_mb);
    if (!sampled) co_return fail("GPU sample failed: " + sampled.error());
    std::vector<GpuTelemetry>& rows = *sampled;

    report.vram_total_mb = total_vram_mb(hardware.vram_mb, rows);
    // A desk whose sample has no rows still counts as one GPU, and its name comes from the probe.
    report.gpu_count = std::max<std::uint64_t>(1, rows.size());
    report.gpu_name = rows.empty() ? hardware.gpu_name : rows.front().name;
    report.blender_version = hardware.blender_version;

    // A probed path counts only when it leads to a regular file. Otherwise readiness falls back to
    // whether the configuration names a Blender at all.
    const bool probed_blender = hardware.blender_path && host::is_regular_file_following_links(
                                                             host::path_from_utf8(*hardware.blender_path));
    if (probed_blender) {
        report.blender_ready = true;
    } else {
        std::lock_guard lock(state.mutex);
        report.blender_ready = !state.inner.config.blender_path.empty();
    }
    {
        std::lock_guard lock(state.mutex);
        StateInner& inner = state.inner;
        // A path already configured is kept. This must come after `blender_ready` is decided, or a
        // probed path that failed the file check would then count as a configured one.
        if (inner.config.blender_path.empty() && hardware.blender_path) {
            inner.config.blender_path = *hardware.blender_path;
        }
        // The last use of `hardware` and `rows`: both are references to results that are emptied
        // here, and the report has already taken its copies.
        inner.hardware = std::move(hardware);
        inner.gpus = std::move(rows);
        inner.bench_stage = std::string(PROVING_STAGE);
    }

    Result<EvictionProofReport> proof = co_await tools.prove_eviction(PROOF_RUNS);
    // The inventory stored above stays visible after a failed proof, while the previous benchmark
    // and last proof remain as they were.
    if (!proof) co_return fail(proof.error());

    report.evict_p50_ms = proof->p50_ms;
    report.evict_p99_ms = proof->p99_ms;
    report.evict_residuals = proof->residual_processes;
    report.sla_pass = proof->sla_pass;
    report.score =
        benchmark_score(report.vram_total_mb, report.blender_ready, report.sla_pass, report.latency_ms);
    report.est_monthly_usd = estimate_monthly_usd(report.vram_total_mb, report.gpu_count);
    report.completed_at = unix_now();
    {
        // The report, the proof and the lowered flag are stored under one lock, so a reader that
        // sees the benchmark idle also sees its results.
        std::lock_guard lock(state.mutex);
        StateInner& inner = state.inner;
        inner.last_proof = std::move(*proof);
        inner.config.benchmark = report;
        inner.bench_running = false;
        inner.bench_stage = "Verified \u00b7 Score " + std::to_string(report.score) + "/100";
    }
    run.finished();
    save_config(state);

    // Adding 512 rounds to the nearest GB: 24564 MB gives 25076 / 1024 = 24, where plain division
    // would give 23. The sum is widened first so that it cannot wrap.
    const std::uint64_t vram_gb = (static_cast<std::uint64_t>(report.vram_total_mb) + 512) / 1024;
    append_log(state, report.sla_pass ? "ok" : "warn",
               "First-run benchmark complete: score " + std::to_string(report.score) + "/100 \u00b7 " +
                   report.gpu_name + " (" + std::to_string(vram_gb) + " GB VRAM) \u00b7 p99 " +
                   two_decimals(report.evict_p99_ms) + " ms \u00b7 ~$" +
                   std::to_string(report.est_monthly_usd) + "/mo est.");
    co_return report;
}

// The shared pointers are taken by value so that this coroutine's frame keeps both objects alive;
// the benchmark itself only holds references to them.
asio::awaitable<void> run_benchmark_task(std::shared_ptr<AppState> state,
                                         std::shared_ptr<const MeasureTools> tools) {
    (void)co_await run_first_run_benchmark(*state, *tools);
}

}  // namespace tarnevo::engine
