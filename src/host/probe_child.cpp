/*
 * Runs a probe's child under the shared time limit and turns each failure into an empty result,
 * dropping the error text.
 */
#include "host/probe_child.hpp"

namespace tarnevo::host {

std::optional<CapturedRun> run_probe_child(const std::string& program, const std::vector<std::string>& args) {
    auto run = run_captured(program, args, PROBE_CHILD_LIMIT);
    if (!run) return std::nullopt;
    return std::move(run).value();
}

bool ran_successfully(const std::optional<CapturedRun>& run) {
    return run && run->exit_code == 0;
}

}  // namespace tarnevo::host
