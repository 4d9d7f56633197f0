#pragma once
// The brief child processes of the probes, behind a replaceable runner so the
// probe rules can be exercised without the real programs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/process.hpp"

namespace tarnevo::host {

// A probe child that does not finish within this time is killed and counts as
// not run.
inline constexpr std::chrono::seconds PROBE_CHILD_LIMIT{30};

// Nothing when the child could not be started or was killed. The hardware
// probe calls it from several threads at once.
using ProbeRunner = std::function<std::optional<CapturedRun>(const std::string& program,
                                                             const std::vector<std::string>& args)>;

std::optional<CapturedRun> run_probe_child(const std::string& program, const std::vector<std::string>& args);

// Started and exited with code 0.
bool ran_successfully(const std::optional<CapturedRun>& run);

}  // namespace tarnevo::host
