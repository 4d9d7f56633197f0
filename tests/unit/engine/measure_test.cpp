/*
 * Tests the figures derived from a machine's measurements: total video memory, a benchmark score,
 * a monthly estimate and the one-line summary of an eviction proof. The table feeds the result of
 * total_vram_mb into both the score and the estimate, so one row checks all three together.
 */
#include "engine/measure.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnevo::engine {
namespace {

GpuTelemetry gpu_with(std::uint32_t vram_total_mb) {
    GpuTelemetry gpu;
    gpu.vram_total_mb = vram_total_mb;
    return gpu;
}

TEST(BenchmarkFiguresTest, ScoreAndEstimateFollowTheTiers) {
    struct Case {
        const char* what;
        std::uint32_t probed_vram_mb;
        std::vector<GpuTelemetry> rows;
        bool blender;
        bool sla;
        std::uint64_t latency_ms;
        std::uint32_t score;
        std::uint32_t usd;
    };
    // The larger of the probed value and the sum of the rows is used. The score adds up parts: two
    // 8 GiB GPUs give 50 for 16384 MB, 15 for blender, 20 for sla and 10 for latency, 95 in all.
    // The estimate goes by the share per GPU: 16384 / 2 = 8192 is worth 48, times two is 96, while
    // a single GPU with 16384 gives 85. Latency earns 10 up to 60 ms, 7 up to 150 ms and 3 beyond.
    const Case cases[] = {
        {"one 24 GiB GPU, all ready", 0, {gpu_with(24576)}, true, true, 40, 100, 115},
        {"two 8 GiB GPUs", 0, {gpu_with(8192), gpu_with(8192)}, true, true, 40, 50 + 15 + 20 + 10, 96},
        {"the sample's sum beats the probe", 6144, {gpu_with(8192)}, false, false, 40, 40 + 10, 48},
        {"the probe beats the sample", 12000, {gpu_with(4096)}, false, false, 40, 45 + 10, 65},
        {"no rows count as one GPU", 16384, {}, false, false, 40, 50 + 10, 85},
        {"60 ms", 4096, {}, false, false, 60, 30 + 10, 24},
        {"61 ms", 4096, {}, false, false, 61, 30 + 7, 24},
        {"150 ms", 4096, {}, false, false, 150, 30 + 7, 24},
        {"151 ms", 4096, {}, false, false, 151, 30 + 3, 24},
        {"a failed check", 4096, {}, false, false, 999, 30 + 3, 24},
        {"just under a tier", 8191, {}, false, true, 10, 30 + 20 + 10, 24},
        {"11 GiB per GPU", 0, {gpu_with(11264), gpu_with(11264)}, false, false, 10, 50 + 10, 130},
    };
    for (const Case& c : cases) {
        const std::uint32_t vram = total_vram_mb(c.probed_vram_mb, c.rows);
        // An empty sample still counts as one GPU, so the memory is never shared among zero.
        const std::uint64_t gpus = std::max<std::size_t>(1, c.rows.size());
        EXPECT_EQ(benchmark_score(vram, c.blender, c.sla, c.latency_ms), c.score) << c.what;
        EXPECT_EQ(estimate_monthly_usd(vram, gpus), c.usd) << c.what;
    }
}

TEST(BenchmarkFiguresTest, SumsAndProductsSaturateInsteadOfWrapping) {
    constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(total_vram_mb(0, {gpu_with(MAX), gpu_with(MAX)}), MAX);
    // This sum reaches the maximum exactly, without going over it.
    EXPECT_EQ(total_vram_mb(0, {gpu_with(MAX - 1), gpu_with(1)}), MAX);
    EXPECT_EQ(estimate_monthly_usd(8192, 1ULL << 40), MAX);
    // With 24 per GPU, MAX / 24 GPUs give 4294967280, which still fits in 32 bits. One more gives
    // 4294967304, which does not, so the result is held at the maximum.
    EXPECT_EQ(estimate_monthly_usd(8192, MAX / 24 + 1), MAX);
    EXPECT_EQ(estimate_monthly_usd(0, MAX / 24), MAX / 24 * 24);
}

TEST(EvictionProofSummaryTest, TwoDecimalsMiddleDotsAndTheVerdict) {
    // residual_processes is not set here, and the first text relies on it starting at 0.
    EvictionProofReport proof;
    proof.runs = 20;
    proof.p50_ms = 3.456;
    proof.p99_ms = 7.891;
    proof.max_ms = 9.5;
    proof.sla_pass = true;
    EXPECT_EQ(
        eviction_proof_summary(proof),
        "Eviction proof (20 runs): p50=3.46 ms \u00b7 p99=7.89 ms \u00b7 max=9.50 ms \u00b7 residuals=0 "
        "(SLA PASS <= 50 ms)");
    // The same report is reused, so p99 and max repeat. Only a pass shows the 50 ms limit in the
    // verdict.
    proof.p50_ms = 12.0;
    proof.residual_processes = 1;
    proof.sla_pass = false;
    EXPECT_EQ(
        eviction_proof_summary(proof),
        "Eviction proof (20 runs): p50=12.00 ms \u00b7 p99=7.89 ms \u00b7 max=9.50 ms \u00b7 residuals=1 "
        "(SLA FAIL)");
}

}  // namespace
}  // namespace tarnevo::engine
