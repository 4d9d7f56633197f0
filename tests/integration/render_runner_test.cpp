// The render runner with a stand-in Blender (the test child) in a real
// sandbox job, against a scripted loopback service for the scene and the
// upload. Runs under Wine too.

#include "engine/render_runner.hpp"
#include "engine/preemption.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "support/async.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace tarnevo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;

fs::path stand_in_blender() {
    return host::current_exe_path()->parent_path() / TARNEVO_STAND_IN_ENGINE_NAME;
}

std::string path_of(const RawRequest& r) {
    const std::string line = r.request_line();
    return line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
}

// Serves the scene at /scene (or a broken answer) and takes uploads at /out.
class Service {
public:
    Service(std::string scene, unsigned upload_status = 200, bool cut_scene = false)
        : server_([=](const RawRequest& r, tcp::socket& s) {
              if (path_of(r) == "/scene") {
                  test::write_raw(s, cut_scene ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nrender"
                                               : http_answer(200, scene));
              } else if (path_of(r) == "/out") {
                  test::write_raw(s, http_answer(upload_status, ""));
              } else {
                  test::write_raw(s, http_answer(404, ""));
              }
          }) {}

    std::string url(const std::string& path) const { return server_.url(path); }
    std::optional<RawRequest> upload() const {
        for (const auto& r : server_.received()) {
            if (path_of(r) == "/out") return r;
        }
        return std::nullopt;
    }

private:
    RawHttpServer server_;
};

class RenderRunner : public ::testing::Test {
protected:
    RenderRunner() : state(test::make_state(dir.path())) {
        state->inner.config.blender_path = host::path_to_utf8(stand_in_blender());
        context.blocking = &pool;
        context.data_dir = dir.path();
    }

    // `extra` members come first, so they win over the defaults below (a repeated key keeps its first value).
    json::Value task(const Service& service, const std::string& extra = "") {
        const std::string text = R"({"t":"render_task")" + extra +
                                 R"(,"task_id":"job \"7\"/x","attempt":2,"frame":7,"res_x":640,)"
                                 R"("res_y":360,"samples":4,"output_key":"k/7.exr","scene_url":")" +
                                 service.url("/scene") + R"(","output_put_url":")" + service.url("/out") +
                                 "\"}";
        return json::parse(text).value();
    }

    std::string run(const json::Value& message) {
        return test::run_async(run_render_task(*state, context, message));
    }

    std::string reason_of(const std::string& answer) {
        auto parsed = json::parse(answer);
        const json::Value* reason = parsed.value().find("reason");
        return reason == nullptr ? "" : reason->as_string();
    }

    bool work_dirs_gone() const {
        std::error_code ec;
        return !fs::exists(dir.path() / "work") || fs::is_empty(dir.path() / "work", ec);
    }

    std::string desk_state() {
        std::lock_guard lock(state->mutex);
        return std::string(desk_state_text(state->inner.desk_state));
    }

    std::size_t logs_with(std::string_view text) {
        std::lock_guard lock(state->mutex);
        auto all = state->inner.logs.entries();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogEntry& e) {
            return e.msg.find(text) != std::string::npos;
        }));
    }

    test::TempDir dir;
    std::shared_ptr<AppState> state;
    boost::asio::thread_pool pool{2};
    RunnerContext context;
};

TEST_F(RenderRunner, RendersUploadsAndAnswersWithTheUploadedBytesHash) {
    Service service("render");
    const std::string answer = run(task(service));

    const auto upload = service.upload();
    ASSERT_TRUE(upload) << answer;
    EXPECT_EQ(upload->request_line(), "PUT /out HTTP/1.1");
    EXPECT_EQ(upload->header("content-type"), "application/octet-stream");
    // The stand-in writes what it was asked to render; the image name uses the sanitised id.
    EXPECT_NE(upload->body.find("frame=7\n"), std::string::npos);
    EXPECT_NE(upload->body.find("resolution_x=640; s.render.resolution_y=360;"), std::string::npos);
    EXPECT_NE(upload->body.find("s.cycles.samples=4;"), std::string::npos);
    EXPECT_NE(upload->body.find("job7x-a2-'"), std::string::npos);
    EXPECT_EQ(answer, R"({"attempt":2,"desk_id":"DESK-01","output_key":"k/7.exr","output_sha256":")" +
                          host::sha256_hex(upload->body) + R"(","render_ms":)" +
                          answer.substr(answer.find("\"render_ms\":") + 12,
                                        answer.find(",\"t\"") - answer.find("\"render_ms\":") - 12) +
                          R"(,"t":"render_result","task_id":"job \"7\"/x","variance_ppm":0})");
    EXPECT_EQ(state->inner.tiles_completed, 1u);
    EXPECT_EQ(desk_state(), "free");
    EXPECT_TRUE(work_dirs_gone());
    EXPECT_EQ(logs_with("Received render task job \"7\"/x (frame 7, 640x360, 4 samples)"), 1u);
    EXPECT_EQ(logs_with("Completed tile job \"7\"/x in "), 1u);
}

TEST_F(RenderRunner, ACachedSceneIsTakenByItsDigest) {
    Service service("unused");
    const std::string digest = host::sha256_hex("render");
    ASSERT_TRUE(cas::store_verified(state->cas->root / (digest + ".bin"), "render", digest).ok());
    const std::string answer = run(task(service, R"(,"scene_sha256":")" + digest + "\""));

    EXPECT_NE(answer.find("render_result"), std::string::npos) << answer;
    EXPECT_EQ(logs_with("Scene resolved via local_cas (sha=" + digest.substr(0, 12) + "\u2026)"), 1u);
}

TEST_F(RenderRunner, EveryFailureHasItsReasonAndCleansUp) {
    struct Case {
        std::string name;
        std::string scene;
        unsigned upload_status;
        bool cut_scene;
        std::string extra;
        std::string reason;
    };
    const Case cases[] = {
        {"scene not found", "render", 200, false, R"(,"scene_url":"http://127.0.0.1:1/none")",
         "scene_download_failed"},
        {"scene cut short", "render", 200, true, "", "scene_download_failed"},
        {"cache fetch fails", "render", 200, false, R"(,"scene_sha256":")" + std::string(64, 'a') + "\"",
         "scene_download_failed"},
        {"blender fails", "fail", 200, false, "", "blender_failed"},
        {"no image", "noexr", 200, false, "", "missing_exr"},
        {"upload refused", "render", 500, false, "", "upload_failed"},
    };
    for (const Case& c : cases) {
        Service service(c.scene, c.upload_status, c.cut_scene);
        EXPECT_EQ(reason_of(run(task(service, c.extra))), c.reason) << c.name;
        EXPECT_EQ(desk_state(), "free") << c.name;
        EXPECT_TRUE(work_dirs_gone()) << c.name;
        EXPECT_EQ(state->inner.tiles_completed, 0u) << c.name;
    }
    EXPECT_EQ(logs_with("Scene fetch failed for job \"7\"/x: "), 1u);
}

TEST_F(RenderRunner, WithoutBlenderTheTaskIsSkippedAndTheDeskStateKept) {
    Service service("render");
    for (const std::string& path : {std::string(), host::path_to_utf8(dir.path())}) {
        state->inner.config.blender_path = path;
        EXPECT_EQ(reason_of(run(task(service))), "blender_not_installed") << path;
        EXPECT_EQ(desk_state(), "paused");
    }
    EXPECT_EQ(logs_with("Task job \"7\"/x skipped: Blender not installed on this desk."), 2u);
}

TEST_F(RenderRunner, PlayerInputEndsTheRenderAsPreempted) {
    Service service("sleep");
    boost::asio::io_context io;
    auto message = task(service);
    auto answer =
        boost::asio::co_spawn(io, run_render_task(*state, context, message), boost::asio::use_future);
    std::thread worker([&io] { io.run(); });
    EXPECT_TRUE(test::wait_until(
        [&] {
            std::lock_guard slot(state->active_job_mutex);
            return state->active_job != nullptr;
        },
        10s));
    preempt_active_job(*state, PreemptReason::player_input_detected);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    worker.join();

    EXPECT_EQ(reason_of(answer.get()), "preempted");
    EXPECT_EQ(state->inner.preemptions, 1u);
    EXPECT_EQ(state->inner.tiles_completed, 0u);
    EXPECT_TRUE(work_dirs_gone());
}

}  // namespace
}  // namespace tarnevo::engine
