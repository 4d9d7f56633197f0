/*
 * Checks the exact text that fail_reason_text produces for each listed failure, with and without a
 * detail.
 */
#include "engine/fail_reason.hpp"

#include <gtest/gtest.h>

namespace tarnevo::engine {
namespace {

TEST(FailReasonTest, EachReasonIsSpelledAsTheMasterReadsIt) {
    // A bare reason converts to a TaskFailure, while the braced pairs add a detail. The detail
    // normally follows a colon, as in "engine_not_installed:ue5.mrq", but for engine_failed it
    // comes first and takes a suffix: "sim.sweep" becomes "sim.sweep_failed".
    const std::pair<TaskFailure, std::string_view> cases[] = {
        {FailReason::blender_not_installed, "blender_not_installed"},
        {{FailReason::engine_not_installed, "ue5.mrq"}, "engine_not_installed:ue5.mrq"},
        {FailReason::scene_download_failed, "scene_download_failed"},
        {FailReason::asset_download_failed, "asset_download_failed"},
        {{FailReason::workdir, "Access is denied. (os error 5)"}, "workdir:Access is denied. (os error 5)"},
        {{FailReason::job_init, "no job (os error 1)"}, "job_init:no job (os error 1)"},
        {{FailReason::spawn, "not found (os error 2)"}, "spawn:not found (os error 2)"},
        {FailReason::preempted, "preempted"},
        {FailReason::blender_failed, "blender_failed"},
        {{FailReason::engine_failed, "sim.sweep"}, "sim.sweep_failed"},
        {FailReason::missing_exr, "missing_exr"},
        {FailReason::missing_output, "missing_output"},
        {FailReason::upload_failed, "upload_failed"},
        // A detail given to a reason that carries none is not spelled.
        {{FailReason::preempted, "ignored"}, "preempted"},
        // An empty detail still keeps the reason's own part.
        {{FailReason::workdir, ""}, "workdir:"},
    };
    // The comparison prints both texts when it fails, which is enough to tell the rows apart.
    for (const auto& [failure, text] : cases) EXPECT_EQ(fail_reason_text(failure), text);
}

}  // namespace
}  // namespace tarnevo::engine
