#pragma once
// Carries out one compute task: a solver sweep, an AI batch or an Unreal
// render queue, with the engine the desk's probe found, in the sandbox.

#include "engine/task_steps.hpp"
#include "json/value.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo::engine {

inline constexpr std::chrono::milliseconds COMPUTE_WAIT_LIMIT{900000};

// The engine for a kind, as the probe found it; none when it is missing.
struct ComputeEngine {
    std::string label;
    std::optional<std::string> program;
    std::uint64_t job_memory = 0;
    std::uint32_t processes = 0;
};

ComputeEngine compute_engine_for(const std::string& kind, const json::Value& params,
                                 const HardwareInfo& hardware);

// The engine's command line after the program.
std::vector<std::string> compute_arguments(const std::string& kind, const json::Value& params,
                                           const std::optional<std::string>& asset_path,
                                           const std::string& spec_path, const std::string& output_path);

// task_spec.json: compact, keys in byte order.
std::string task_spec_json(const std::optional<std::string>& asset_path, const std::string& kind,
                           const std::string& output_path, const json::Value& params,
                           const std::string& task_id);

// Returns the compact JSON of the `render_result` or `render_fail` answer.
boost::asio::awaitable<std::string> run_compute_task(AppState& state, const RunnerContext& context,
                                                     const json::Value& message);

}  // namespace tarnevo::engine
