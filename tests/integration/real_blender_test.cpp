// One real frame: Debian's Blender renders a generated scene with Cycles on
// the CPU in the sandbox, and the EXR it uploads hashes as the desk reports.
// Skipped where Blender is not installed (scripts/test installs it).
#ifndef _WIN32

#include "engine/render_runner.hpp"
#include "host/crypto.hpp"
#include "host/process.hpp"
#include "json/parse.hpp"
#include "support/async.hpp"
#include "support/fake_service.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <iterator>

namespace tarnevo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char BLENDER[] = "/usr/bin/blender";

std::string logs_of(AppState& state) {
    std::lock_guard lock(state.mutex);
    std::string all;
    for (const LogEntry& e : state.inner.logs.entries()) all += "\n" + e.level + ": " + e.msg;
    return all;
}

TEST(RealBlender, RendersAGeneratedSceneAndReportsTheUploadedExrsHash) {
    if (!fs::exists(BLENDER)) GTEST_SKIP() << "Blender is not installed";
    test::TempDir dir;
    // The factory scene (a cube, a light and a camera) for Cycles. Debian
    // builds Blender without its denoiser, which the scene would ask for.
    const fs::path scene = dir.path() / "generated.blend";
    auto saved = host::run_captured(BLENDER,
                                    {"-b", "--factory-startup", "--python-expr",
                                     "import bpy; s=bpy.context.scene; s.render.engine='CYCLES'; "
                                     "s.cycles.use_denoising=False; bpy.ops.wm.save_as_mainfile(filepath=r'" +
                                         scene.string() + "')"},
                                    120s);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->exit_code, 0) << saved->err;
    std::ifstream in(scene, std::ios::binary);
    std::string scene_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(scene_bytes.starts_with("BLENDER"));

    test::FakeService service;
    service.serve_file("scene.blend", scene_bytes);
    auto state = test::make_state(dir.path());
    state->inner.config.blender_path = BLENDER;
    boost::asio::thread_pool pool(2);
    const RunnerContext context{&pool, dir.path()};
    const json::Value task = json::parse(test::render_task_json(service, "real-1", "scene.blend")).value();

    const std::string answer = test::run_async(run_render_task(*state, context, task));
    ASSERT_EQ(test::string_member(answer, "t"), "render_result") << answer << logs_of(*state);
    auto image = service.wait_for_upload("real-1.exr");
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->starts_with("\x76\x2f\x31\x01")) << "not an OpenEXR file";
    EXPECT_EQ(test::string_member(answer, "output_sha256"), host::sha256_hex(*image));
}

}  // namespace
}  // namespace tarnevo::engine

#endif
