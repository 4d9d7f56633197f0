/*
 * Takes one compute task from message to JSON answer: picks the engine for its kind, fetches its
 * asset, writes a description into a work directory, runs the engine in a sandbox and uploads the
 * result. Apart from the description, whose write may fail, a failed step ends the task with a
 * failure answer and nothing later runs.
 */
#include "engine/compute_runner.hpp"

#include "cas/fetch.hpp"
#include "engine/protocol.hpp"
#include "host/crypto.hpp"
#include "host/hardware.hpp"
#include "host/paths.hpp"
#include "host/sandbox.hpp"
#include "json/write.hpp"

#include <algorithm>
#include <fstream>

namespace tarnevo::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Kept in 64 bits because 20 * GIB is 21474836480, more than 32 bits hold.
constexpr std::uint64_t GIB = 1ULL << 30;

std::string fail_answer(const ComputeTask& task, const TaskFailure& failure) {
    return to_json(RenderFail{task.attempt, task.desk_id, fail_reason_text(failure), task.task_id});
}

}  // namespace

// An engine without a program counts as not installed. Its label is still set, for the log line;
// an unknown kind's zero limits never reach the sandbox.
ComputeEngine compute_engine_for(const std::string& kind, const json::Value& params,
                                 const HardwareInfo& hardware) {
    if (kind == "sim.sweep") {
        ComputeEngine engine{"Engineering Solver", std::nullopt, 16 * GIB, 16};
        const std::string solver = read_string(params, "solver").value_or("");
        const auto& listed = hardware.sim_solvers;
        // The solver name comes from the task, so it is turned into a program only when this
        // desk's hardware record lists it. A missing name is looked up as empty text.
        if (std::find(listed.begin(), listed.end(), solver) != listed.end())
            engine.program = host::solver_program(solver);
        return engine;
    }
    if (kind == "ai.batch") return {"AI Batch Worker", hardware.ai_path, 16 * GIB, 8};
    if (kind == "ue5.mrq") return {"Unreal Engine 5 MRQ", hardware.ue5_path, 20 * GIB, 12};
    return {"Unknown Engine", std::nullopt, 0, 0};
}

std::vector<std::string> compute_arguments(const std::string& kind, const json::Value& params,
                                           const std::optional<std::string>& asset_path,
                                           const std::string& spec_path, const std::string& output_path) {
    // Other kinds get just two paths and find the asset and parameters in the description; ue5.mrq
    // takes its settings as switches.
    if (kind != "ue5.mrq") return {"--spec", spec_path, "--out", output_path};
    std::vector<std::string> args;
    if (asset_path) args.push_back(*asset_path);
    args.push_back(read_string(params, "level").value_or("/Game/Maps/Main"));
    args.push_back("-game");
    args.push_back("-LevelSequence=" + read_string(params, "sequence").value_or("/Game/Cinematics/Shot01"));
    args.push_back("-MoviePipelineConfig=/Game/TarnevoMRQConfig");
    // Each side falls back alone: a task with only res_x 1920 gives -ResX=1920 and -ResY=2160.
    args.push_back("-ResX=" + std::to_string(read_uint(params, "res_x").value_or(3840)));
    args.push_back("-ResY=" + std::to_string(read_uint(params, "res_y").value_or(2160)));
    for (const char* flag : {"-Windowed", "-NoLoadingScreen", "-NoSound", "-unattended"})
        args.push_back(flag);
    return args;
}

// A task without an asset still gets the asset_path key, as null, so the engine sees the same five
// keys each time.
std::string task_spec_json(const std::optional<std::string>& asset_path, const std::string& kind,
                           const std::string& output_path, const json::Value& params,
                           const std::string& task_id) {
    json::Object spec{
        {"asset_path", asset_path ? json::Value(*asset_path) : json::Value(nullptr)},
        {"kind", kind},
        {"output_path", output_path},
        {"params", params},
        {"task_id", task_id},
    };
    return json::write_compact(json::Value(std::move(spec)));
}

// Holds state and context by reference across its waits, so the caller must keep both alive until
// the answer is returned.
asio::awaitable<std::string> run_compute_task(AppState& state, const RunnerContext& context,
                                              const json::Value& message) {
    const ComputeTask task = read_compute_task(message);
    ComputeEngine engine;
    {
        // The choice is copied out and the lock dropped before the first co_await: a std::mutex
        // must be unlocked by the thread that locked it, and a coroutine may resume on another.
        std::lock_guard lock(state.mutex);
        engine = compute_engine_for(task.kind, task.params, state.inner.hardware);
    }
    if (!engine.program) {
        append_log(state, "warn",
                   "Compute task " + task.task_id + " (" + task.kind + ") skipped: " + engine.label +
                       " not installed.");
        co_return fail_answer(task, {FailReason::engine_not_installed, task.kind});
    }
    // From here on, an exit before the engine starts has to set the desk free itself, as the two
    // below do.
    set_desk_state(state, DeskState::rendering);
    append_log(state, "info", "Received " + task.kind + " task " + task.task_id + " via " + engine.label);

    std::optional<std::string> asset_path;
    // Needs both the URL and the digest; with either one empty the task runs without an asset.
    if (!task.asset_url.empty() && !task.asset_sha256.empty()) {
        auto fetched =
            co_await cas::cas_fetch_asset(*state.http_client, *state.cas, task.asset_sha256, task.asset_url);
        if (!fetched) {
            set_desk_state(state, DeskState::free);
            append_log(state, "warn", task.kind + " asset fetch failed: " + fetched.error());
            co_return fail_answer(task, FailReason::asset_download_failed);
        }
        append_log(state, "info",
                   task.kind + " asset resolved via " + std::string(fetched->source) +
                       " (sha=" + task.asset_sha256.substr(0, 12) + "\u2026)");
        asset_path = host::path_to_utf8(fetched->path);
    }

    auto work_dir = host::make_work_dir(context.data_dir, task.task_id, task.attempt);
    if (!work_dir) {
        set_desk_state(state, DeskState::free);
        co_return fail_answer(task, {FailReason::workdir, work_dir.error()});
    }
    WorkDirRemover remove_work_dir(*work_dir);
    const fs::path spec_file = *work_dir / "task_spec.json";
    const fs::path output_file = *work_dir / "result.out";
    const std::string spec_path = host::path_to_utf8(spec_file);
    const std::string output_path = host::path_to_utf8(output_file);
    {
        // An engine may not need the description; a failed write does not stop the task.
        std::ofstream(spec_file, std::ios::binary)
            << task_spec_json(asset_path, task.kind, output_path, task.params, task.task_id);
    }
    // Started after the fetch and read right after the sandbox run, so render_ms leaves out
    // download and upload.
    const auto started = std::chrono::steady_clock::now();

    SandboxSpec spec;
    spec.job_memory_limit = engine.job_memory;
    spec.active_process_limit = engine.processes;
    spec.program = host::path_from_utf8(*engine.program);
    spec.args = compute_arguments(task.kind, task.params, asset_path, spec_path, output_path);
    spec.work_dir = *work_dir;
    spec.log_path = *work_dir / "engine.log";
    spec.wait_limit = COMPUTE_WAIT_LIMIT;
    const SandboxRun run = co_await run_in_sandbox(state, context, std::move(spec));
    const std::uint32_t render_ms = elapsed_ms(started);
    // Checked before the output is read, so a partial file from a failed run is never uploaded.
    if (auto failure = run_failure(state, run, {FailReason::engine_failed, task.kind}))
        co_return fail_answer(task, *failure);

    auto output = co_await read_output(context, output_file);
    // An engine can end without an error and still write nothing, so an empty file counts as
    // missing.
    if (!output || output->empty()) co_return fail_answer(task, FailReason::missing_output);
    auto sha256 = co_await deliver_output(state, task.output_put_url, std::move(*output));
    if (!sha256) co_return fail_answer(task, FailReason::upload_failed);
    append_log(state, "ok",
               "Completed " + task.kind + " task " + task.task_id + " in " + std::to_string(render_ms) +
                   " ms (sha=" + sha256->substr(0, 12) + ")");
    co_return to_json(
        RenderResult{task.attempt, task.desk_id, task.output_key, *sha256, render_ms, task.task_id});
}

}  // namespace tarnevo::engine
