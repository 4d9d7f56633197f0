/*
 * Maps each failure reason to its text through one switch without a default, so a compiler that
 * checks enum switches can point out a reason added without a case. The detail is joined only in
 * the cases that use it, and is dropped for the rest even when it was filled in.
 */
#include "engine/fail_reason.hpp"

namespace tarnevo::engine {

std::string fail_reason_text(const TaskFailure& failure) {
    const std::string& detail = failure.detail;
    switch (failure.reason) {
        case FailReason::blender_not_installed:
            return "blender_not_installed";
        case FailReason::engine_not_installed:
            return "engine_not_installed:" + detail;
        case FailReason::scene_download_failed:
            return "scene_download_failed";
        case FailReason::asset_download_failed:
            return "asset_download_failed";
        case FailReason::workdir:
            return "workdir:" + detail;
        case FailReason::job_init:
            return "job_init:" + detail;
        case FailReason::spawn:
            return "spawn:" + detail;
        case FailReason::preempted:
            return "preempted";
        case FailReason::blender_failed:
            return "blender_failed";
        case FailReason::engine_failed:
            // The detail leads here: "solver" gives "solver_failed", whereas the same detail under
            // engine_not_installed gives "engine_not_installed:solver".
            return detail + "_failed";
        case FailReason::missing_exr:
            return "missing_exr";
        case FailReason::missing_output:
            return "missing_output";
        case FailReason::upload_failed:
            return "upload_failed";
    }
    return "upload_failed";  // not reached: the switch names every reason
}

}  // namespace tarnevo::engine
