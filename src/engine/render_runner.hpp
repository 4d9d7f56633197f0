#pragma once
// Carries out one render task: the scene from the cache, a neighbour or the
// internet, one Cycles frame in the sandbox, the image uploaded, one answer.

#include "engine/task_steps.hpp"
#include "json/value.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnevo::engine {

inline constexpr std::uint64_t RENDER_JOB_MEMORY = 17179869184ULL;  // 16 GiB
inline constexpr std::uint32_t RENDER_JOB_PROCESSES = 8;
inline constexpr std::chrono::milliseconds RENDER_WAIT_LIMIT{600000};

// The Python expression that sets up the frame's render settings.
std::string render_python_expr(std::uint64_t res_x, std::uint64_t res_y, std::uint64_t samples,
                               const std::string& output_prefix);

// The image Blender writes for `frame` under `output_prefix`.
std::string render_output_name(const std::string& output_prefix_name, std::uint64_t frame);

// Returns the compact JSON of the `render_result` or `render_fail` answer.
boost::asio::awaitable<std::string> run_render_task(AppState& state, const RunnerContext& context,
                                                    const json::Value& message);

}  // namespace tarnevo::engine
