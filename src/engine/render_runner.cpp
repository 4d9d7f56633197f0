/*
 * Carries out one render task from message to answer: it finds Blender, obtains the scene, renders
 * a frame in a sandbox and delivers the image. Every outcome that is returned is a JSON answer,
 * either a render result or a failure with its reason, so the caller just sends the string on.
 * Scenes with a hash come through the content store; the others are downloaded to a shared cache
 * file. The desk is marked as rendering once Blender is found, and failures before the sandbox
 * starts set it free again.
 */
#include "engine/render_runner.hpp"

#include "cas/fetch.hpp"
#include "cas/store.hpp"
#include "engine/protocol.hpp"
#include "host/atomic_file.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "host/sandbox.hpp"

#include <cstdio>
#include <system_error>

namespace tarnevo::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The path goes into a Python raw string, so the backslashes of a Windows path are not read as
// escapes. It is a prefix, not a full name: Blender adds the frame number and the extension.
std::string render_python_expr(std::uint64_t res_x, std::uint64_t res_y, std::uint64_t samples,
                               const std::string& output_prefix) {
    return "import bpy; s=bpy.context.scene; s.render.engine='CYCLES'; s.render.resolution_x=" +
           std::to_string(res_x) + "; s.render.resolution_y=" + std::to_string(res_y) +
           "; s.render.resolution_percentage=100; s.cycles.samples=" + std::to_string(samples) +
           "; s.render.image_settings.file_format='OPEN_EXR'; s.render.filepath=r'" + output_prefix + "'";
}

// Must match the name Blender writes for the prefix. Frames are padded to four digits but never
// cut: prefix "t1-a2-" with frame 7 gives "t1-a2-0007.exr", and frame 12345 keeps all five digits.
std::string render_output_name(const std::string& output_prefix_name, std::uint64_t frame) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(frame));
    return output_prefix_name + digits + ".exr";
}

namespace {

std::string fail_answer(const RenderTask& task, const TaskFailure& failure) {
    return to_json(RenderFail{task.attempt, task.desk_id, fail_reason_text(failure), task.task_id});
}

// The scene by direct download into the cache's shared scene.blend. Only a
// whole body replaces it: a broken download must not leave another task's
// scene to be rendered and reported as this one's.
asio::awaitable<bool> download_scene(AppState& state, const fs::path& cache, const std::string& url) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    const fs::path part = cas::new_part_file(cache);
    net::HttpRequest request;
    request.url = url;
    auto response = co_await state.http_client->download(std::move(request), part);
    // A response alone is not enough: the body of a 404 page also arrives as data and must not
    // take the place of the scene.
    const bool whole = response && net::is_2xx(response->status) && response->file;
    if (!whole) co_return false;
    if (Status placed = host::replace_file(part, cache / "scene.blend"); !placed) {
        // The part file would otherwise stay behind in the cache. An error from the removal is
        // ignored, since the download has failed either way.
        fs::remove(part, ec);
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<std::string> run_render_task(AppState& state, const RunnerContext& context,
                                             const json::Value& message) {
    const RenderTask task = read_render_task(message);
    std::string blender_path;
    {
        // The path is copied out so that the lock is not held across the awaits below.
        std::lock_guard lock(state.mutex);
        blender_path = state.inner.config.blender_path;
    }
    std::error_code ec;
    const fs::path blender = host::path_from_utf8(blender_path);
    // Runs before the desk is marked as rendering, so this return has no state to undo. With `ec`,
    // a file system error reads as "not a file" instead of throwing.
    if (blender_path.empty() || !fs::is_regular_file(blender, ec)) {
        append_log(state, "warn", "Task " + task.task_id + " skipped: Blender not installed on this desk.");
        co_return fail_answer(task, FailReason::blender_not_installed);
    }
    // From here until the sandbox starts, each failure return must set the desk free first, or it
    // would go on showing as rendering with no job. The idle watch also acts on this state.
    set_desk_state(state, DeskState::rendering);
    append_log(state, "info",
               "Received render task " + task.task_id + " (frame " + std::to_string(task.frame) + ", " +
                   std::to_string(task.res_x) + "x" + std::to_string(task.res_y) + ", " +
                   std::to_string(task.samples) + " samples)");

    fs::path scene;
    // A hash selects the content store, which is given both the hash and the URL. Without one, the
    // scene is identified by its URL alone and goes to the one shared file.
    if (!task.scene_sha256.empty()) {
        auto fetched =
            co_await cas::cas_fetch_asset(*state.http_client, *state.cas, task.scene_sha256, task.scene_url);
        if (!fetched) {
            set_desk_state(state, DeskState::free);
            append_log(state, "warn", "Scene fetch failed for " + task.task_id + ": " + fetched.error());
            co_return fail_answer(task, FailReason::scene_download_failed);
        }
        append_log(state, "info",
                   "Scene resolved via " + std::string(fetched->source) +
                       " (sha=" + task.scene_sha256.substr(0, 12) + "\u2026)");
        scene = fetched->path;
    } else {
        const fs::path cache = context.data_dir / "cache";
        const bool downloaded = co_await download_scene(state, cache, task.scene_url);
        if (!downloaded) {
            set_desk_state(state, DeskState::free);
            co_return fail_answer(task, FailReason::scene_download_failed);
        }
        scene = cache / "scene.blend";
    }

    auto work_dir = host::make_work_dir(context.data_dir, task.task_id, task.attempt);
    if (!work_dir) {
        set_desk_state(state, DeskState::free);
        co_return fail_answer(task, {FailReason::workdir, work_dir.error()});
    }
    // A named local, so it lives until the coroutine ends, past both the render and the reading of
    // its output.
    WorkDirRemover remove_work_dir(*work_dir);
    // This name is used twice, in the path given to Blender and in the file looked for afterwards,
    // and the two must agree. The closing dash keeps the attempt number apart from the frame
    // digits that follow.
    const std::string prefix_name =
        host::sanitize_work_dir_id(task.task_id) + "-a" + std::to_string(task.attempt) + "-";
    const std::string output_prefix = host::path_to_utf8(*work_dir / prefix_name);
    const auto started = std::chrono::steady_clock::now();

    SandboxSpec spec;
    spec.job_memory_limit = RENDER_JOB_MEMORY;
    spec.active_process_limit = RENDER_JOB_PROCESSES;
    spec.program = blender;
    // Blender handles its arguments in order. `-Y` turns off automatic script execution before the
    // scene loads, the expression then changes the loaded scene, and `-f` renders at once, so it
    // must come last.
    spec.args = {"-b",
                 "-Y",
                 "--factory-startup",
                 host::path_to_utf8(scene),
                 "--python-expr",
                 render_python_expr(task.res_x, task.res_y, task.samples, output_prefix),
                 "-f",
                 std::to_string(task.frame)};
    spec.work_dir = *work_dir;
    spec.wait_limit = RENDER_WAIT_LIMIT;
    const SandboxRun run = co_await run_in_sandbox(state, context, std::move(spec));
    // Read right after the run, so the reported time leaves out the scene fetch before it and the
    // reading and upload after it.
    const std::uint32_t render_ms = elapsed_ms(started);
    if (auto failure = run_failure(state, run, FailReason::blender_failed))
        co_return fail_answer(task, *failure);

    auto image = co_await read_output(context, *work_dir / render_output_name(prefix_name, task.frame));
    // A run without a reported failure may still have left no image under the expected name, which
    // gets a reason of its own.
    if (!image) co_return fail_answer(task, FailReason::missing_exr);
    auto sha256 = co_await deliver_output(state, task.output_put_url, std::move(*image));
    // The success answer is built only after delivery has returned a hash, so a result is never
    // reported for an image that failed to upload.
    if (!sha256) co_return fail_answer(task, FailReason::upload_failed);
    append_log(state, "ok",
               "Completed tile " + task.task_id + " in " + std::to_string(render_ms) +
                   " ms (sha=" + sha256->substr(0, 12) + ")");
    co_return to_json(
        RenderResult{task.attempt, task.desk_id, task.output_key, *sha256, render_ms, task.task_id});
}

}  // namespace tarnevo::engine
