// Feeds arbitrary text to the desk's reading of the scheduler's messages, as
// the master session dispatches them: render and compute tasks. What a task
// turns into before anything runs must stay well formed whatever the task
// says: the answer names the task it answers, the work folder's name keeps
// to its safe characters, and the compute task's description carries its
// parameters unchanged.
#include "check.hpp"

#include "engine/compute_runner.hpp"
#include "engine/protocol.hpp"
#include "engine/render_runner.hpp"
#include "host/sandbox.hpp"
#include "json/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace engine = tarnevo::engine;
namespace json = tarnevo::json;

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void check_work_dir_name(std::string_view task_id) {
    const std::string id = tarnevo::host::sanitize_work_dir_id(task_id);
    FUZZ_CHECK(!id.empty() && id.size() <= 40);
    FUZZ_CHECK(std::all_of(id.begin(), id.end(), is_id_char));
}

// A failure answer reads back as the failure of the task it answers.
template <class Task>
void check_fail_answer(const Task& task) {
    const std::string answer =
        engine::to_json(engine::RenderFail{task.attempt, task.desk_id, "preempted", task.task_id});
    const auto parsed = json::parse(answer);
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(engine::message_type(parsed.value()) == "render_fail");
    FUZZ_CHECK(engine::read_string(parsed.value(), "task_id") == task.task_id);
    FUZZ_CHECK(engine::read_string(parsed.value(), "desk_id") == task.desk_id);
    FUZZ_CHECK(engine::read_uint(parsed.value(), "attempt") == task.attempt);
}

void render(const json::Value& message) {
    const engine::RenderTask task = engine::read_render_task(message);
    check_fail_answer(task);
    check_work_dir_name(task.task_id);
    const std::string prefix =
        tarnevo::host::sanitize_work_dir_id(task.task_id) + "-a" + std::to_string(task.attempt) + "-";
    const std::string output = engine::render_output_name(prefix, task.frame);
    FUZZ_CHECK(output.ends_with(".exr") && output.find('/') == std::string::npos);
    (void)engine::render_python_expr(task.res_x, task.res_y, task.samples, "/work/" + prefix);
}

void compute(const json::Value& message) {
    const engine::ComputeTask task = engine::read_compute_task(message);
    check_fail_answer(task);
    check_work_dir_name(task.task_id);
    (void)engine::compute_engine_for(task.kind, task.params, tarnevo::HardwareInfo{});
    (void)engine::compute_arguments(task.kind, task.params, "/cache/asset.bin", "/work/spec.json",
                                    "/work/out");
    const auto spec = json::parse(
        engine::task_spec_json("/cache/asset.bin", task.kind, "/work/out", task.params, task.task_id));
    FUZZ_CHECK(spec.ok());
    const json::Value* params = spec.value().find("params");
    FUZZ_CHECK(params != nullptr && *params == task.params);
    FUZZ_CHECK(engine::read_string(spec.value(), "task_id") == task.task_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const auto type = engine::message_type(parsed.value());
    if (type == "render_task") render(parsed.value());
    if (type == "compute_task") compute(parsed.value());
    return 0;
}
