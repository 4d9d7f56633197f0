// The render runner with a stand-in Blender (the test child) in a real
// sandbox job, against a scripted loopback service for the scene and the
// upload; where a test is about what the runner does around the job, a
// stand-in job. Runs under Wine too.

#include "engine/render_runner.hpp"
#include "engine/preemption.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "support/async.hpp"
#include "support/fake_job.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <functional>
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

// Takes what lies between the first and the last space of the request line. For "PUT /out
// HTTP/1.1" the spaces are at 3 and 8, so four characters from index 4 are taken: "/out".
std::string path_of(const RawRequest& r) {
    const std::string line = r.request_line();
    return line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
}

// Serves the scene at /scene (or a broken answer) and takes uploads at /out.
class Service {
public:
    // The responder captures by value because it answers requests after the constructor's
    // parameters are gone.
    Service(std::string scene, unsigned upload_status = 200, bool cut_scene = false)
        : server_([=](const RawRequest& r, tcp::socket& s) {
              if (path_of(r) == "/scene") {
                  // The header promises 100 bytes, but just the six of "render" follow, so the
                  // client sees a body that ends too early.
                  test::write_raw(s, cut_scene ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nrender"
                                               : http_answer(200, scene));
              } else if (path_of(r) == "/out") {
                  test::write_raw(s, http_answer(upload_status, ""));
              } else {
                  test::write_raw(s, http_answer(404, ""));
              }
          }) {}

    std::string url(const std::string& path) const { return server_.url(path); }
    // Gives a copy of the first request to /out, or nothing if the runner never got as far as
    // uploading.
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
        // `extra` is spliced in right after the first member, so it has to begin with its own
        // comma. The task id holds a space, quotes and a slash on purpose: it must be escaped in
        // the answer's JSON and sanitised before it may name a file.
        const std::string text = R"({"t":"render_task")" + extra +
                                 R"(,"task_id":"job \"7\"/x","attempt":2,"frame":7,"res_x":640,)"
                                 R"("res_y":360,"samples":4,"output_key":"k/7.exr","scene_url":")" +
                                 service.url("/scene") + R"(","output_put_url":")" + service.url("/out") +
                                 "\"}";
        return json::parse(text).value();
    }

    // Blocks until the task's coroutine has ended, so the checks after it look at the final state.
    std::string run(const json::Value& message) {
        return test::run_async(run_render_task(*state, context, message));
    }

    // An answer without a reason, such as a render result, gives an empty string and so fails the
    // comparison instead of crashing on the null pointer.
    std::string reason_of(const std::string& answer) {
        auto parsed = json::parse(answer);
        const json::Value* reason = parsed.value().find("reason");
        return reason == nullptr ? "" : reason->as_string();
    }

    // The "work" folder itself may stay or may never have been made; what must be gone is the
    // folder of the single task inside it.
    bool work_dirs_gone() const {
        std::error_code ec;
        return !fs::exists(dir.path() / "work") || fs::is_empty(dir.path() / "work", ec);
    }

    std::string desk_state() {
        std::lock_guard lock(state->mutex);
        return std::string(desk_state_text(state->inner.desk_state));
    }

    // The job slot has a mutex of its own, apart from the one that guards `inner`.
    bool slot_empty() {
        std::lock_guard slot(state->active_job_mutex);
        return state->active_job == nullptr;
    }

    // The runner's job is `job` and its task `start(work_dir)`, in place of
    // a real job and process.
    void use_stand_in_sandbox(
        std::shared_ptr<test::FakeJob> job,
        std::function<Result<std::unique_ptr<host::SandboxProcess>>(const fs::path& work_dir)> start) {
        // The lambda shares ownership of the job and ignores the limits it is given. Each call
        // hands out the same job, so a test can go on looking at it after the runner has let go.
        context.sandbox.create_job = [job](std::uint64_t, std::uint32_t) {
            return Result<std::shared_ptr<host::SandboxJob>>(job);
        };
        context.sandbox.spawn = [start](host::SandboxJob&, const fs::path&, const std::vector<std::string>&,
                                        const fs::path& work_dir,
                                        const std::optional<fs::path>&) { return start(work_dir); };
    }

    // Counts entries that contain the text. The tests compare with an exact number, so a line
    // logged twice fails as a missing one does.
    std::size_t logs_with(std::string_view text) {
        std::lock_guard lock(state->mutex);
        auto all = state->inner.logs.entries();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogEntry& e) {
            return e.msg.find(text) != std::string::npos;
        }));
    }

    // The order of these members matters: the constructor builds `state` from `dir`, and
    // destruction runs backwards, so the pool is gone before the state and the folder are.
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
    // The id job "7"/x has lost its space, quotes and slash, and "a2" comes from attempt 2, so a
    // second attempt does not share its image name with the first.
    EXPECT_NE(upload->body.find("job7x-a2-'"), std::string::npos);
    // The render time can't be known beforehand, so it is cut out of the answer itself and the
    // rest must match to the letter, order of members included. The key with its quotes and colon
    // is 12 characters: in "render_ms":85,"t" the distance to the comma is 14, and 14 - 12 leaves
    // the two digits.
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
    // The service would give a different scene than the cache, one that does not ask for a render.
    Service service("unused");
    const std::string digest = host::sha256_hex("render");
    ASSERT_TRUE(cas::store_verified(state->cas->root / (digest + ".bin"), "render", digest).ok());
    const std::string answer = run(task(service, R"(,"scene_sha256":")" + digest + "\""));

    EXPECT_NE(answer.find("render_result"), std::string::npos) << answer;
    // This entry is what shows that the scene came from the cache; it carries the first 12 digits
    // of the digest.
    EXPECT_EQ(logs_with("Scene resolved via local_cas (sha=" + digest.substr(0, 12) + "\u2026)"), 1u);
}

TEST_F(RenderRunner, EveryFailureHasItsReasonAndCleansUp) {
    // `name` is there for the failure messages, and `extra` goes into the task as it stands,
    // leading comma included.
    struct Case {
        std::string name;
        std::string scene;
        unsigned upload_status;
        bool cut_scene;
        std::string extra;
        std::string reason;
    };
    // The rows follow the course of a task: getting the scene, rendering it, finding the image,
    // uploading it. The third row names a digest that this test never stored, so the cache alone
    // can't satisfy it.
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
    // The rows share one fixture, so each also runs on the desk that the failure before it left
    // behind. That is why the count of completed tiles must still be 0 in the last row.
    for (const Case& c : cases) {
        Service service(c.scene, c.upload_status, c.cut_scene);
        EXPECT_EQ(reason_of(run(task(service, c.extra))), c.reason) << c.name;
        EXPECT_EQ(desk_state(), "free") << c.name;
        EXPECT_TRUE(work_dirs_gone()) << c.name;
        EXPECT_EQ(state->inner.tiles_completed, 0u) << c.name;
    }
    // Three rows end in scene_download_failed, yet one entry with this text is expected for the
    // whole table.
    EXPECT_EQ(logs_with("Scene fetch failed for job \"7\"/x: "), 1u);
}

TEST_F(RenderRunner, WithoutBlenderTheTaskIsSkippedAndTheDeskStateKept) {
    Service service("render");
    // No path at all, and a path that exists but is a folder: both count as no Blender.
    for (const std::string& path : {std::string(), host::path_to_utf8(dir.path())}) {
        state->inner.config.blender_path = path;
        EXPECT_EQ(reason_of(run(task(service))), "blender_not_installed") << path;
        // The tasks that get further end with the desk "free"; a skipped one must leave the state
        // it found.
        EXPECT_EQ(desk_state(), "paused");
    }
    EXPECT_EQ(logs_with("Task job \"7\"/x skipped: Blender not installed on this desk."), 2u);
}

TEST_F(RenderRunner, PlayerInputEndsTheRenderAsPreempted) {
    // The task runs in a stand-in job until the preemption ends it: a real
    // start, which under Wine fails now and then on a loaded machine, is not
    // what this is about (the sandbox tests kill real process trees).
    auto job = std::make_shared<test::FakeJob>();
    // The process is tied to the same job that the runner gets from create_job, so terminating
    // that job is what ends the runner's wait.
    use_stand_in_sandbox(job, [job](const fs::path&) {
        return Result<std::unique_ptr<host::SandboxProcess>>(std::make_unique<test::FakeProcess>(job));
    });
    Service service("render");
    // The task needs a thread of its own here, as run() would block this one until the answer and
    // leave nobody to preempt it.
    boost::asio::io_context io;
    auto message = task(service);
    auto answer =
        boost::asio::co_spawn(io, run_render_task(*state, context, message), boost::asio::use_future);
    std::thread worker([&io] { io.run(); });
    // A preemption ends the job it finds in the slot, so it has to wait until the runner has put
    // one there.
    EXPECT_TRUE(test::wait_until([&] { return !slot_empty(); }, 10s));
    preempt_active_job(*state, PreemptReason::player_input_detected);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    // io.run() returns once the coroutine is done; after the join nothing changes the counters
    // read below.
    worker.join();

    EXPECT_EQ(reason_of(answer.get()), "preempted");
    EXPECT_EQ(job->terminations, 1);
    EXPECT_EQ(job->last_code, host::EVICTION_EXIT_CODE);
    EXPECT_EQ(state->inner.preemptions, 1u);
    EXPECT_EQ(state->inner.tiles_completed, 0u);
    EXPECT_EQ(desk_state(), "free");
    EXPECT_TRUE(work_dirs_gone());
}

TEST_F(RenderRunner, AFailedStartEndsTheTaskWithItsReasonAndTheDeskCarriesOn) {
    // What Wine's process start returns when the new process dies during its
    // start-up, which happens now and then under load.
    const std::string error = "Internal error (os error 1359)";
    // The reason is the step that failed, a colon and the error's own text: "job_init:" when no
    // job could be made, "spawn:" when the process did not start in it.
    const struct {
        const char* name;
        bool job_fails;
        std::string reason;
    } cases[] = {
        {"job", true, "job_init:" + error},
        {"start", false, "spawn:" + error},
    };
    Service service("render");
    std::uint64_t rendered = 0;
    for (const auto& c : cases) {
        // Both hooks are set anew in each pass, because the successful task at the end of the pass
        // before has replaced them. They capture by reference, which holds as run() returns before
        // `c` goes out of scope.
        context.sandbox.create_job = [&](std::uint64_t,
                                         std::uint32_t) -> Result<std::shared_ptr<host::SandboxJob>> {
            if (c.job_fails) return fail(error);
            return std::shared_ptr<host::SandboxJob>(std::make_shared<test::FakeJob>());
        };
        context.sandbox.spawn = [&](host::SandboxJob&, const fs::path&, const std::vector<std::string>&,
                                    const fs::path&, const std::optional<fs::path>&) {
            return Result<std::unique_ptr<host::SandboxProcess>>(fail(error));
        };
        EXPECT_EQ(reason_of(run(task(service))), c.reason) << c.name;
        EXPECT_EQ(desk_state(), "free") << c.name;
        EXPECT_TRUE(slot_empty()) << c.name;
        EXPECT_TRUE(work_dirs_gone()) << c.name;
        // `rendered` counts the successes so far, 0 in the first pass and 1 in the second; the
        // failed start must not add to it.
        EXPECT_EQ(state->inner.tiles_completed, rendered) << c.name;

        // The next task starts, renders and is delivered.
        use_stand_in_sandbox(std::make_shared<test::FakeJob>(), [](const fs::path& work_dir) {
            // No process runs here, so the hook writes the image itself before it hands out one
            // that has exited with 0. The name must be the one the runner looks for, built from
            // the sanitised id, the attempt and the frame, or the task would end as missing_exr.
            // The stream is a temporary and is closed at the end of the statement, so the file is
            // complete by then.
            std::ofstream(work_dir /
                          render_output_name(host::sanitize_work_dir_id("job \"7\"/x") + "-a2-", 7))
                << "image";
            return Result<std::unique_ptr<host::SandboxProcess>>(std::make_unique<test::FakeProcess>(0u));
        });
        const std::string next = run(task(service));
        EXPECT_NE(next.find(R"("t":"render_result")"), std::string::npos) << c.name << ": " << next;
        EXPECT_EQ(state->inner.tiles_completed, ++rendered) << c.name;
        EXPECT_TRUE(work_dirs_gone()) << c.name;
    }
}

}  // namespace
}  // namespace tarnevo::engine
