#pragma once
// Why a task failed: the closed vocabulary of `reason` in `render_fail`.

#include <string>
#include <utility>

namespace tarnevo::engine {

enum class FailReason {
    blender_not_installed,  // render: no usable Blender on the desk
    engine_not_installed,   // compute: no engine for the task's kind (the detail)
    scene_download_failed,  // render: fetching the scene failed
    asset_download_failed,  // compute: fetching the task's asset failed
    workdir,                // making the work folder failed (the detail: the error text)
    job_init,               // making the sandbox job failed (the detail: the error text)
    spawn,                  // starting the task's process failed (the detail: the error text)
    preempted,              // the task was ended by a preemption
    blender_failed,         // render: Blender failed, ran past its limit, or its wait failed
    engine_failed,          // compute: the same for the engine of the kind (the detail)
    missing_exr,            // render: no rendered image
    missing_output,         // compute: no output file
    upload_failed,          // the output upload failed or was not answered 2xx
};

// A failure with the detail that some reasons carry; the others ignore it.
struct TaskFailure {
    TaskFailure(FailReason reason, std::string detail = {}) : reason(reason), detail(std::move(detail)) {}

    FailReason reason;
    std::string detail;
};

// The reason as the master reads it: "workdir:", "job_init:", "spawn:" and
// "engine_not_installed:" are followed by the detail, an engine failure is the
// detail followed by "_failed", every other reason is its own word.
std::string fail_reason_text(const TaskFailure& failure);

}  // namespace tarnevo::engine
