#pragma once
// The eviction proof: how fast a harmless child in a job of its own is gone
// once the job is killed the way preemption kills a task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "base/result.hpp"
#include "host/sandbox.hpp"

namespace tarnevo::host {

// The bound on the 99th percentile, inclusive.
inline constexpr double EVICTION_SLA_MS = 50.0;

// Kills `runs` children one after another (the count clamped to 5..100) and
// reports the latency distribution. Blocks for the whole proof, at least
// 25 ms per run, so asynchronous callers run it on the blocking pool.
Result<tarnevo::EvictionProofReport> run_eviction_proof(std::uint64_t requested_runs);

std::uint64_t clamp_proof_runs(std::uint64_t requested_runs);

// Sorted samples in whole microseconds, picked by rank (no interpolation)
// and reported in milliseconds with three decimals.
tarnevo::EvictionProofReport summarize_proof(std::vector<std::uint64_t> samples_us, std::uint32_t residuals);

// Microseconds as milliseconds rounded to three decimals, halves away from zero.
double proof_ms(std::uint64_t us);

// One run's child, running in a job of its own. The process goes before the
// job (members are destroyed in reverse order), as handles are closed on
// Windows.
struct ProofChild {
    std::shared_ptr<SandboxJob> job;
    std::unique_ptr<SandboxProcess> process;
};

// The platform's child: ping.exe on Windows, `sleep 30` elsewhere.
Result<ProofChild> start_proof_child();

// The proof with its child supplied by the caller, so the run loop and its
// failure texts can be exercised without real processes.
Result<tarnevo::EvictionProofReport> run_eviction_proof_with(
    std::uint64_t requested_runs, const std::function<Result<ProofChild>()>& start_child);

// %SystemRoot%\System32\ping.exe from the variable's value: "C:\Windows" when
// it is unset or not Unicode, and a relative path when it is empty.
std::string proof_ping_path(const std::optional<std::string>& system_root);

}  // namespace tarnevo::host
