// The work engine as it runs in the client: the master session with its real
// collaborators (the WebSocket client, the service calls, the runners with a
// stand-in Blender in a real sandbox job) against the fake service over
// loopback. Runs under Wine too, where the socket is WinHTTP's and the job a
// Job Object.

#include "engine/master_session.hpp"
#include "engine/preemption.hpp"
#include "engine/supervisor.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_service.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <ostream>
#include <thread>

namespace tarnevo::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 30s;  // sanitizer builds and Wine are slow; a pass costs nothing

fs::path stand_in_blender() {
    return host::current_exe_path()->parent_path() / TARNEVO_STAND_IN_ENGINE_NAME;
}

using test::messages_of_type;
using test::render_task_json;
using test::string_member;

class EngineSession : public ::testing::Test {
protected:
    EngineSession() : state(test::make_state(dir.path())) {
        ClientConfig& config = state->inner.config;
        config.api_url = service.base_url();
        config.auth_token = "tarnevo_sk_test";
        config.blender_path = host::path_to_utf8(stand_in_blender());
        state->engine_enabled = true;
        hooks = production_hooks(RunnerContext{&pool, dir.path()}, state->http_settings);
        hooks.hello_idle_secs = [this] { return idle.load(); };
        hooks.timings.after_session = 200ms;
    }

    ~EngineSession() override {
        // A task still running (after a failed assertion) would hold the
        // pool for the whole of its wait.
        preempt_active_job(*state, PreemptReason::player_input_detected);
        io.stop();
        for (auto& t : threads) t.join();
        // A session waiting on the wake notification is held by the state it
        // holds; firing it hands the wait to the stopped context, which frees it.
        state->wake.notify_all();
    }

    void start() {
        asio::co_spawn(asio::make_strand(io), run_master_session(state, hooks), asio::detached);
        asio::co_spawn(asio::make_strand(io), idle_watch_loop(*state, [this] { return idle.load(); }),
                       asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    bool answered(std::size_t answers) {
        return service.master().wait_until(
            [&](const test::MasterRecord& r) {
                return messages_of_type(r, "render_result").size() +
                           messages_of_type(r, "render_fail").size() >=
                       answers;
            },
            PATIENCE);
    }

    // What the desk logged and what the service saw, for a failure's message.
    std::string diagnostics() {
        std::lock_guard lock(state->mutex);
        std::string all;
        for (const LogEntry& e : state->inner.logs.entries()) all += e.level + ": " + e.msg + "\n";
        for (const auto& r : service.requests()) all += r.method + " " + r.target + "\n";
        for (const auto& t : service.master().record().texts) all += t.substr(0, 200) + "\n";
        all += ws_state_text(state->inner.ws_state);
        return all;
    }

    std::size_t logs_with(std::string_view text) {
        std::lock_guard lock(state->mutex);
        std::size_t n = 0;
        for (const LogEntry& e : state->inner.logs.entries()) n += e.msg.find(text) != std::string::npos;
        return n;
    }

    bool work_dirs_gone() const {
        std::error_code ec;
        return !fs::exists(dir.path() / "work") || fs::is_empty(dir.path() / "work", ec);
    }

    test::FakeService service;
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    asio::thread_pool pool{2};
    MasterHooks hooks;
    std::atomic<std::uint64_t> idle{600};  // seconds since the last input; below 2 is a player
    asio::io_context io;
    std::vector<std::thread> threads;
};

TEST_F(EngineSession, RendersATaskFromTheMasterAndReportsTheUploadedBytesHash) {
    service.serve_file("scene.blend", "a small scene");
    start();
    auto hello = service.master().wait_for_text(1, PATIENCE);
    ASSERT_TRUE(hello);
    EXPECT_EQ(string_member(*hello, "t"), "master_hello");
    EXPECT_EQ(string_member(*hello, "key"), "tarnevo_sk_test");
    EXPECT_EQ(service.master().record().upgrades.at(0).target, "/ws/master");

    service.master().send_text(render_task_json(service, "t-1", "scene.blend"));
    ASSERT_TRUE(answered(1)) << diagnostics();
    const auto results = messages_of_type(service.master().record(), "render_result");
    ASSERT_EQ(results.size(), 1u);
    auto upload = service.wait_for_upload("t-1.exr");
    ASSERT_TRUE(upload);
    EXPECT_NE(upload->find("scene=a small scene"), std::string::npos);
    EXPECT_EQ(string_member(results[0], "output_sha256"), host::sha256_hex(*upload));
    EXPECT_EQ(string_member(results[0], "output_key"), "out/t-1.exr");
    EXPECT_TRUE(work_dirs_gone());
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->inner.tiles_completed, 1u);
}

TEST_F(EngineSession, PlayerInputDuringARenderEndsItAsPreempted) {
    service.serve_file("scene.blend", "sleep");
    start();
    ASSERT_TRUE(service.master().wait_for_text(1, PATIENCE));
    service.master().send_text(render_task_json(service, "t-2", "scene.blend"));
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard slot(state->active_job_mutex);
            return state->active_job != nullptr;
        },
        PATIENCE));
    idle = 0;  // the player touches the mouse

    ASSERT_TRUE(answered(1)) << diagnostics();
    const auto failures = messages_of_type(service.master().record(), "render_fail");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(string_member(failures[0], "reason"), "preempted");
    EXPECT_TRUE(work_dirs_gone());
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->inner.preemptions, 1u);
    EXPECT_EQ(state->inner.tiles_completed, 0u);
}

TEST_F(EngineSession, BadFramesNeitherStopTheSessionNorGoUnanswered) {
    start();
    ASSERT_TRUE(service.master().wait_for_text(1, PATIENCE));
    auto& master = service.master();
    master.send_binary("\x01\x02");
    master.send_text("not json");
    master.send_text(R"({"t":"no_such_message"})");
    // Every member of the wrong type: the task runs with the defaults and fails once.
    master.send_text(R"({"t":"render_task","task_id":7,"attempt":-1,"scene_url":[],"frame":"x"})");
    ASSERT_TRUE(answered(1)) << diagnostics();
    EXPECT_EQ(string_member(messages_of_type(master.record(), "render_fail").at(0), "reason"),
              "scene_download_failed");

    // Beyond the desk's message limit: the desk drops the connection and comes back.
    master.send_text(std::string(17 * 1024 * 1024, 'x'));
    ASSERT_TRUE(master.wait_until([](const test::MasterRecord& r) { return r.connections >= 2; }, PATIENCE));
    // A task on the new connection is answered after anything the old one
    // could still have caused, so its answer is the barrier.
    master.send_text(render_task_json(service, "sentinel", "missing.blend"));
    ASSERT_TRUE(answered(2)) << diagnostics();
    const auto failures = messages_of_type(master.record(), "render_fail");
    ASSERT_EQ(failures.size(), 2u) << diagnostics();
    EXPECT_EQ(string_member(failures[1], "task_id"), "sentinel");
    EXPECT_TRUE(messages_of_type(master.record(), "render_result").empty());
    EXPECT_TRUE(work_dirs_gone());
}

// A master that closes and at once resets TCP ends the session as a
// disconnect, not as a read error, and the desk comes back.
TEST_F(EngineSession, AMastersCloseIsLoggedAsADisconnect) {
    auto& master = service.master();
    start();
    // The hello, then the first heartbeat: the next send is 15 s away, so the
    // Close meets a desk that is only reading.
    ASSERT_TRUE(master.wait_for_text(2, PATIENCE)) << diagnostics();
    master.close_and_reset();
    ASSERT_TRUE(master.wait_until([](const test::MasterRecord& r) { return r.connections >= 2; }, PATIENCE))
        << diagnostics();
    ASSERT_TRUE(test::wait_until(
        [&] { return logs_with("Disconnected from tarnevo.studio (reconnecting in 5s)\u2026") == 1; },
        PATIENCE))
        << diagnostics();
    EXPECT_EQ(logs_with("WebSocket error"), 0u) << diagnostics();
}

// Pausing closes the session; a master that never answers that Close must not
// keep a resume waiting. Only a generous bound: the request time-out (30 s)
// lies well above it, the close grace well below.
TEST_F(EngineSession, ResumingAfterAPauseDoesNotWaitForASilentMaster) {
    auto& master = service.master();
    master.answer_closes(false);
    start();
    ASSERT_TRUE(master.wait_for_text(1, PATIENCE)) << diagnostics();
    master.answer_closes(true);  // for the connection after the resume

    const auto paused_at = std::chrono::steady_clock::now();
    // As the local API's toggle does.
    state->engine_enabled = false;
    state->wake.notify_all();
    ASSERT_TRUE(
        master.wait_until([](const test::MasterRecord& r) { return !r.close_frames.empty(); }, PATIENCE))
        << diagnostics();
    state->engine_enabled = true;
    state->wake.notify_all();

    ASSERT_TRUE(master.wait_until(
        [](const test::MasterRecord& r) { return messages_of_type(r, "master_hello").size() >= 2; },
        PATIENCE))
        << diagnostics();
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 20s) << diagnostics();
    // And the silent connection was given up rather than left waiting.
    EXPECT_TRUE(
        master.wait_until([](const test::MasterRecord& r) { return r.disconnections >= 1; }, PATIENCE));
}

// Where a task's work may meet a failure: the master going away at each step
// of a task, or the storage that the task's URLs name failing instead.
enum class DropAt { nowhere, with_the_task, scene_download, render, upload };
enum class Storage { serves, cuts_the_scene, drops_the_upload };

struct DropCase {
    const char* what;
    DropAt master_drops = DropAt::nowhere;
    Storage storage = Storage::serves;
    // The task's one answer when the master stays; with the master gone, none reaches it.
    const char* reason = "";
};

void PrintTo(const DropCase& c, std::ostream* out) {
    *out << c.what;
}

// Whatever fails, the task leaves no work folder and no partial download, is
// answered at most once, and only on the connection that handed it over;
// the desk carries on with the next task. The next task is the barrier: the
// desk answers it only after everything the failed one could still cause.
class TaskFailures : public EngineSession, public ::testing::WithParamInterface<DropCase> {
protected:
    // The master drops its connection, and the drop has reached it, before
    // the desk's work goes on. Called on the storage's own thread.
    void drop_master_now() {
        service.master().drop();
        master_gone = service.master().wait_until(
            [](const test::MasterRecord& r) { return r.disconnections >= 1; }, PATIENCE);
    }

    // Stands in for the storage of the failing task's scene and output.
    void serve_storage(const test::RawRequest& request, boost::asio::ip::tcp::socket& socket) {
        const DropCase& c = GetParam();
        const bool upload = request.request_line().starts_with("PUT ");
        if (upload ? c.master_drops == DropAt::upload : c.master_drops == DropAt::scene_download)
            drop_master_now();
        if (!upload && c.storage == Storage::cuts_the_scene) {
            test::write_raw(socket,
                            "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nhold");
            return;
        }
        if (upload && c.storage == Storage::drops_the_upload) return;
        test::write_raw(socket, test::http_answer(200, upload ? "" : scene));
    }

    std::size_t answers_for(const std::string& task_id) {
        std::size_t n = 0;
        for (const auto& type : {"render_result", "render_fail"}) {
            for (const auto& m : messages_of_type(service.master().record(), type))
                n += string_member(m, "task_id") == task_id;
        }
        return n;
    }

    // Files in the cache beside the scene the last task left there.
    std::vector<std::string> cache_leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.path() / "cache", ec)) {
            if (entry.path().filename() != "scene.blend") names.push_back(entry.path().filename().string());
        }
        return names;
    }

    const fs::path release = dir.path() / "release-the-render";
    // A render that waits for the test's word, so that the master can go while it runs.
    const std::string scene = "hold " + host::path_to_utf8(release);
    std::atomic<bool> master_gone = false;
    test::RawHttpServer storage{
        [this](const test::RawRequest& r, boost::asio::ip::tcp::socket& s) { serve_storage(r, s); }};
};

TEST_P(TaskFailures, LeaveNoWorkFolderAndAtMostOneAnswer) {
    const DropCase& c = GetParam();
    service.serve_file("scene.blend", "a small scene");
    auto& master = service.master();
    start();
    ASSERT_TRUE(master.wait_for_text(1, PATIENCE)) << diagnostics();

    json::Object task = json::parse(render_task_json(service, "t-fail", "unused")).value().as_object();
    task["scene_url"] = json::Value(storage.url("/scene.blend"));
    task["output_put_url"] = json::Value(storage.url("/out/t-fail.exr"));
    // Only a render that the master leaves waits for the test.
    if (c.master_drops != DropAt::render) std::ofstream(release) << "go";
    master.send_text(json::write_compact(json::Value(std::move(task))));
    if (c.master_drops == DropAt::with_the_task) {
        master.drop();
        master_gone = true;
    }
    if (c.master_drops == DropAt::render) {
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::lock_guard slot(state->active_job_mutex);
                return state->active_job != nullptr;
            },
            PATIENCE))
            << diagnostics();
        drop_master_now();
        std::ofstream(release) << "go";
    }
    if (c.master_drops != DropAt::nowhere) {
        ASSERT_TRUE(test::wait_until([&] { return master_gone.load(); }, PATIENCE)) << diagnostics();
        ASSERT_TRUE(
            master.wait_until([](const test::MasterRecord& r) { return r.connections >= 2; }, PATIENCE))
            << diagnostics();
    }
    master.send_text(render_task_json(service, "next", "scene.blend"));
    ASSERT_TRUE(test::wait_until([&] { return answers_for("next") >= 1; }, PATIENCE)) << diagnostics();

    const auto record = master.record();
    EXPECT_EQ(answers_for("next"), 1u) << diagnostics();
    EXPECT_EQ(string_member(messages_of_type(record, "render_result").back(), "task_id"), "next");
    if (c.master_drops == DropAt::nowhere) {
        ASSERT_EQ(answers_for("t-fail"), 1u) << diagnostics();
        const auto failures = messages_of_type(record, "render_fail");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(string_member(failures[0], "reason"), c.reason);
        EXPECT_EQ(record.connections, 1u) << "the master stayed; so did the desk";
    } else {
        EXPECT_EQ(answers_for("t-fail"), 0u) << "an answer outlived its connection: " << diagnostics();
    }
    EXPECT_TRUE(work_dirs_gone());
    EXPECT_EQ(cache_leftovers(), std::vector<std::string>{});
    std::lock_guard slot(state->active_job_mutex);
    EXPECT_EQ(state->active_job, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EngineSession, TaskFailures,
    ::testing::Values(DropCase{.what = "the master drops right after handing over the task",
                               .master_drops = DropAt::with_the_task},
                      DropCase{.what = "the master drops during the scene download",
                               .master_drops = DropAt::scene_download},
                      DropCase{.what = "the master drops during the render", .master_drops = DropAt::render},
                      DropCase{.what = "the master drops during the upload, before the answer",
                               .master_drops = DropAt::upload},
                      DropCase{.what = "the scene download is cut short",
                               .storage = Storage::cuts_the_scene,
                               .reason = "scene_download_failed"},
                      DropCase{.what = "the upload's connection drops before its answer",
                               .storage = Storage::drops_the_upload,
                               .reason = "upload_failed"}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tarnevo::engine
