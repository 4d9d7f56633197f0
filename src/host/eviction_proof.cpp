/*
 * Measures how long a child takes to exit once its job is terminated, and condenses the samples
 * into a report. run_eviction_proof_with clamps the run count, then for each run starts a child,
 * lets it settle, times the kill and looks for survivors; summarize_proof turns the samples and
 * the residual count into percentiles and a verdict. The first step that fails ends the proof with
 * its error, and the samples so far are dropped.
 */
#include "host/eviction_proof.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tarnevo::host {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MIN_PROOF_RUNS = 5;
constexpr std::uint64_t MAX_PROOF_RUNS = 100;
// Long enough that the child is past its start-up and really running.
constexpr auto CHILD_SETTLE = 25ms;
// The run loop's failure text spells this limit out as 2s, so the two change together.
constexpr auto EXIT_LIMIT = 2000ms;

// The index rounds down: 5 samples give 50 * 4 / 100 = 2 for p50 and 3 for both p95 and p99.
// `sorted` must not be empty, since size() - 1 would wrap.
std::uint64_t pick_percentile(const std::vector<std::uint64_t>& sorted, std::size_t k) {
    return sorted[k * (sorted.size() - 1) / 100];
}

}  // namespace

std::uint64_t clamp_proof_runs(std::uint64_t requested_runs) {
    return std::clamp(requested_runs, MIN_PROOF_RUNS, MAX_PROOF_RUNS);
}

double proof_ms(std::uint64_t us) {
    const double ms = static_cast<double>(us) / 1000.0;
    return std::round(ms * 1000.0) / 1000.0;
}

EvictionProofReport summarize_proof(std::vector<std::uint64_t> samples_us, std::uint32_t residuals) {
    EvictionProofReport report;
    report.runs = samples_us.size();
    report.residual_processes = residuals;
    // front(), back() and the percentile index all need at least one sample.
    if (samples_us.empty()) return report;
    std::ranges::sort(samples_us);
    report.min_ms = proof_ms(samples_us.front());
    report.p50_ms = proof_ms(pick_percentile(samples_us, 50));
    report.p95_ms = proof_ms(pick_percentile(samples_us, 95));
    report.p99_ms = proof_ms(pick_percentile(samples_us, 99));
    report.max_ms = proof_ms(samples_us.back());
    // The rounded value is compared: 50000 us is 50.0 and passes, 50001 us is 50.001 and fails.
    report.sla_pass = report.p99_ms <= EVICTION_SLA_MS && residuals == 0;
    return report;
}

Result<EvictionProofReport> run_eviction_proof_with(std::uint64_t requested_runs,
                                                    const std::function<Result<ProofChild>()>& start_child) {
    const std::uint64_t runs = clamp_proof_runs(requested_runs);
    std::vector<std::uint64_t> samples_us;
    samples_us.reserve(runs);
    std::uint32_t residuals = 0;
    for (std::uint64_t run = 0; run < runs; ++run) {
        auto child = start_child();
        if (!child) return fail(child.error());
        std::this_thread::sleep_for(CHILD_SETTLE);

        // Only the kill, the wait and the exit-code read are timed: that is
        // the path preemption takes.
        const auto start = std::chrono::steady_clock::now();
        if (auto killed = child->job->terminate(EVICTION_EXIT_CODE); !killed) return fail(killed.error());
        const auto exit_code = child->process->wait(EXIT_LIMIT);
        if (!exit_code) return fail(exit_code.error());
        // A wait that succeeds without an exit code means the limit ran out.
        if (!exit_code.value()) return fail("child did not exit within 2s");
        const auto end = std::chrono::steady_clock::now();
        samples_us.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));

        // One residual per run, however many processes outlived the kill; a
        // job that cannot tell counts as empty.
        if (const auto active = child->job->active_processes(); active && *active != 0) ++residuals;
    }
    return summarize_proof(std::move(samples_us), residuals);
}

Result<EvictionProofReport> run_eviction_proof(std::uint64_t requested_runs) {
    return run_eviction_proof_with(requested_runs, start_proof_child);
}

std::string proof_ping_path(const std::optional<std::string>& system_root) {
    std::string path = system_root.value_or("C:\\Windows");
    // An empty value gets no separator, which would make the path rooted.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += "System32\\ping.exe";
    return path;
}

}  // namespace tarnevo::host
