/*
 * Tests the local control endpoints: toggle, settings, sign-out, uninstall and state. The fixture
 * builds a router over a test AppState, and send() hands it requests as objects, with no socket in
 * between. Effects are then read from that shared state, from the config file in the temporary
 * folder, and from two notifiers, wake and shutdown_. A notifier checked by its waiter count needs
 * a waiter registered before the request; SetUp registers the first one on wake.
 */
#include "api/control.hpp"

#include "base/notify_wait.hpp"
#include "base/version.hpp"
#include "host/env.hpp"
#include "json/parse.hpp"
#include "state/active_job.hpp"
#include "support/async.hpp"
#include "support/fake_job.hpp"
#include "support/fifo.hpp"
#include "support/process_watch.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace tarnevo::api {
namespace {

namespace fs = std::filesystem;
using http::status;
using http::verb;

constexpr const char* TOKEN = "feedfacefeedfacefeedfacefeedface";

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_->config_path = dir_.path() / "config.json";
        state_->wake.async_wait([this](boost::system::error_code ec) {
            if (!ec) ++wakes_;
        });
    }

    // Returns once the handler has answered, so a test can check its effects at once. An empty
    // body goes out without a Content-Type.
    Response send(verb method, const std::string& target, const std::string& body = {}) {
        IncomingRequest in;
        in.message.method(method);
        in.message.target(target);
        in.message.set("x-tarnevo-local-token", TOKEN);
        if (!body.empty()) in.message.set(http::field::content_type, "application/json");
        in.message.body() = body;
        return test::run_async(router_.handle(in), 1);
    }

    // True once no waiter is left on wake. A notification removes the waiters, so a test that
    // expects another wake must register a new one first.
    bool woke() { return state_->wake.waiter_count() == 0; }
    // Takes the mutex itself, so tests call it before they lock state_->mutex. The log must have
    // at least one entry.
    std::string newest_log() {
        std::lock_guard lock(state_->mutex);
        return state_->inner.logs.entries().back().msg;
    }
    ClientConfig config() {
        std::lock_guard lock(state_->mutex);
        return state_->inner.config;
    }

    // Members are initialised in this order: the folder before the environment and state that use
    // its path, and state_ and shutdown_ before the router that receives them.
    test::TempDir dir_;
    // The autostart entry follows this; the data folder is the state's.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
    std::shared_ptr<AppState> state_ = test::make_state(dir_.path());
    std::shared_ptr<ShutdownNotify> shutdown_ = std::make_shared<ShutdownNotify>();
    Router router_ =
        build_router(HandlerState{state_, std::make_shared<const UiAuth>(UiAuth{TOKEN}), shutdown_, nullptr});
    std::atomic<int> wakes_{0};
};

TEST_F(ControlTest, PauseKillsTheTaskAndAnswersSortedState) {
    auto job = std::make_shared<test::FakeJob>();
    state_->active_job = std::make_shared<ActiveJob>(ActiveJob{job});
    state_->engine_enabled = true;
    Response r = send(verb::post, "/local/toggle", R"({"enabled":false})");
    ASSERT_EQ(r.result(), status::ok);
    // The nested state has its keys in alphabetical order here, while GET /local/state starts with
    // version.
    EXPECT_TRUE(r.body().starts_with(R"({"ok":true,"state":{"active_scene":null,"autostart":)")) << r.body();
    EXPECT_EQ(job->terminations, 1);
    EXPECT_FALSE(state_->engine_enabled);
    EXPECT_EQ(newest_log(), "Compute engine paused.");
    EXPECT_TRUE(woke());
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(ws_state_text(state_->inner.ws_state), "paused");
    EXPECT_EQ(desk_state_text(state_->inner.desk_state), "paused");
    EXPECT_EQ(state_->inner.preemptions, 1u);
    EXPECT_FALSE(fs::exists(state_->config_path)) << "pausing does not save";
}

TEST_F(ControlTest, ResumeLogsAndWakesEveryTime) {
    for (int i = 0; i < 2; ++i) {
        // The first round has two waiters, this one and SetUp's, the second only this one; both
        // times the count must fall to zero. The second request finds the engine already enabled
        // and still logs and wakes.
        state_->wake.async_wait([](boost::system::error_code) {});
        // An array gives the fields by position, so [true] stands for an object with enabled set
        // to true.
        EXPECT_EQ(send(verb::post, "/local/toggle", "[true]").result(), status::ok);
        EXPECT_EQ(newest_log(), "Compute engine resumed.");
        EXPECT_TRUE(woke());
    }
    EXPECT_TRUE(state_->engine_enabled);
}

TEST_F(ControlTest, SettingsApplyClampAndSave) {
    Response r = send(
        verb::post, "/local/settings",
        R"({"cafe_id":"Caf\u00e9 #7","desk_id":"!!!","blender_path":" \u00a0/opt/b lender \n",)"
        R"("idle_threshold_secs":0,"ceiling_w":60000,"dedicated_mode":true,"idle_fallback_enabled":null})");
    ASSERT_EQ(r.result(), status::ok) << r.body();
    // Café #7 loses the é, the space and the #, leaving Caf7; !!! loses everything, so DESK-01
    // takes its place. The path is trimmed at both ends, no-break space and line feed included,
    // but keeps its inner space. Numbers out of range move to the nearest bound: 0 becomes 10 and
    // 60000 becomes 50000.
    ClientConfig c = config();
    EXPECT_EQ(c.cafe_id, "Caf7");
    EXPECT_EQ(c.desk_id, "DESK-01");
    EXPECT_EQ(c.blender_path, "/opt/b lender");
    EXPECT_EQ(c.idle_threshold_secs, 10u);
    EXPECT_EQ(c.ceiling_w, 50000u);
    EXPECT_TRUE(c.dedicated_mode);
    EXPECT_TRUE(c.idle_fallback_enabled);
    EXPECT_EQ(newest_log(), "Settings saved.");
    EXPECT_TRUE(woke());
    auto saved = read_config_file(state_->config_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->cafe_id, "Caf7");
    EXPECT_EQ(state_->cas->cafe_id, "Caf7");
}

TEST_F(ControlTest, ClampTable) {
    // The ranges are 10 to 3600 seconds and 100 to 50000 watts, ends included: 100000 becomes 3600
    // and 50 becomes 100. The last row gives the settings by position, threshold fourth and
    // ceiling sixth. The cases share one state, but each sets both numbers, so no earlier value
    // shows through.
    const std::pair<const char*, std::pair<std::uint64_t, std::uint32_t>> cases[] = {
        {R"({"idle_threshold_secs":100000,"ceiling_w":50})", {3600, 100}},
        {R"({"idle_threshold_secs":10,"ceiling_w":100})", {10, 100}},
        {R"({"idle_threshold_secs":3600,"ceiling_w":50000})", {3600, 50000}},
        {R"([null,null,null,42,null,4242,null,null])", {42, 4242}},
    };
    for (const auto& [body, expected] : cases) {
        ASSERT_EQ(send(verb::post, "/local/settings", body).result(), status::ok) << body;
        EXPECT_EQ(config().idle_threshold_secs, expected.first) << body;
        EXPECT_EQ(config().ceiling_w, expected.second) << body;
    }
}

TEST_F(ControlTest, SettingsWithoutChangedIdsSaveButDoNotWake) {
    EXPECT_EQ(send(verb::post, "/local/settings", "{}").result(), status::ok);
    // The default config already has this id, so sending it changes nothing.
    EXPECT_EQ(send(verb::post, "/local/settings", R"({"cafe_id":"my-cafe"})").result(), status::ok);
    EXPECT_FALSE(woke());
    EXPECT_TRUE(fs::exists(state_->config_path));
    EXPECT_EQ(newest_log(), "Settings saved.");
}

// An object may leave fields out, as {} does in the test above, but an array with too few elements
// is refused like a value of the wrong type or sign.
TEST_F(ControlTest, BadSettingsAreRefusedBeforeTheHandler) {
    for (const char* body : {R"({"ceiling_w":-1})", R"({"idle_threshold_secs":1.5})", R"([null,null])",
                             R"({"autostart":"yes"})"}) {
        EXPECT_EQ(send(verb::post, "/local/settings", body).result(), status::unprocessable_entity) << body;
    }
    EXPECT_FALSE(fs::exists(state_->config_path));
}

#ifndef _WIN32
TEST_F(ControlTest, AutostartFailureKeepsMemoryButNotTheFile) {
    // A file where the autostart folder should be makes the entry unwritable.
    std::ofstream(dir_.path() / "xdg") << "in the way";
    // Shows the handler's order: the new ceiling reaches memory first, then the autostart update
    // fails, and the save, the log line and the wake are not reached.
    Response r = send(verb::post, "/local/settings", R"({"ceiling_w":777,"autostart":true})");
    EXPECT_EQ(r.result(), status::bad_request);
    EXPECT_TRUE(r.body().starts_with(R"({"error":"Autostart update failed: )")) << r.body();
    EXPECT_EQ(config().ceiling_w, 777u);
    EXPECT_FALSE(fs::exists(state_->config_path));
    EXPECT_FALSE(woke());
    std::lock_guard lock(state_->mutex);
    EXPECT_TRUE(state_->inner.logs.size() == 0);
}
#endif

TEST_F(ControlTest, AutostartIsReportedInTheState) {
    ASSERT_EQ(send(verb::post, "/local/settings", R"({"autostart":true})").result(), status::ok);
    EXPECT_NE(send(verb::get, "/local/state").body().find(R"("autostart":true)"), std::string::npos);
    ASSERT_EQ(send(verb::post, "/local/settings", R"({"autostart":false})").result(), status::ok);
    EXPECT_NE(send(verb::get, "/local/state").body().find(R"("autostart":false)"), std::string::npos);
}

TEST_F(ControlTest, SignOutClearsSavesLogsAndWakes) {
    {
        // These values differ from a signed-out state, so the checks below prove they were
        // cleared. The block releases the lock before send() and the helpers that take the same
        // mutex.
        std::lock_guard lock(state_->mutex);
        state_->inner.config.auth_token = "secret";
        state_->inner.config.auth_mode = "api_key";
        state_->inner.config.email = "you@example.com";
        state_->inner.ws_error = "Connection failed: x";
        state_->inner.my_desks_online = 4;
    }
    state_->engine_enabled = true;
    Response r = send(verb::post, "/local/signout");
    ASSERT_EQ(r.result(), status::ok);
    EXPECT_FALSE(state_->engine_enabled);
    EXPECT_EQ(newest_log(), "Signed out.");
    EXPECT_TRUE(woke());
    ClientConfig c = config();
    EXPECT_TRUE(c.auth_token.empty() && c.auth_mode.empty() && c.email.empty());
    EXPECT_EQ(read_config_file(state_->config_path)->auth_token, "");
    std::lock_guard lock(state_->mutex);
    // Sign-out leaves the connection disconnected, where a pause shows it as paused; the desk
    // state is paused after both.
    EXPECT_EQ(ws_state_text(state_->inner.ws_state), "disconnected");
    EXPECT_EQ(desk_state_text(state_->inner.desk_state), "paused");
    EXPECT_FALSE(state_->inner.ws_error);
    EXPECT_EQ(state_->inner.my_desks_online, 0u);
}

TEST_F(ControlTest, UninstallNeedsTheInstalledUninstaller) {
    // Gives shutdown_ a waiter to lose: a count still at 1 at the end means that nothing stopped
    // the client.
    shutdown_->async_wait([](boost::system::error_code) {});
    const std::string not_found =
        R"x({"error":"Uninstall.exe not found (run TarnevoCafeSetup.exe first to install)"})x";
    Response missing = send(verb::post, "/local/uninstall");
    EXPECT_EQ(missing.result(), status::bad_request);
    EXPECT_EQ(missing.body(), not_found);
    fs::create_directories(dir_.path() / "Uninstall.exe");
    Response folder = send(verb::post, "/local/uninstall");
    EXPECT_EQ(folder.body(), not_found);
    EXPECT_NE(send(verb::get, "/local/state").body().find(R"("installed_uninstaller":false)"),
              std::string::npos);
    EXPECT_EQ(shutdown_->waiter_count(), 1u) << "a failed uninstall must not stop the client";
}

#ifndef _WIN32
TEST_F(ControlTest, UninstallStartsOnlyARegularFileAndTellsWhyOneDoesNotRun) {
    const fs::path data = dir_.path();
    const fs::path uninstaller = data / "Uninstall.exe";
    const fs::path ran = dir_.path() / "uninstaller-ran";
    const std::string not_found =
        R"x({"error":"Uninstall.exe not found (run TarnevoCafeSetup.exe first to install)"})x";
    const auto make_file = [&](fs::perms perms) {
        // The script writes a .part file and then renames it, so once `ran` exists it holds the
        // complete argument line.
        std::ofstream(uninstaller) << "#!/bin/sh\necho \"$@\" > '" << ran.string() << ".part' && mv '"
                                   << ran.string() << ".part' '" << ran.string() << "'\n";
        fs::permissions(uninstaller, perms);
    };
    struct Case {
        std::string name;
        std::function<void()> make;
        status answer;
        std::string body;
        bool installed;
    };
    // Opening a FIFO for reading normally blocks until a writer comes, so a check that did so
    // would hang here. The file without execute permission counts as installed, but starting it
    // fails with error 13, EACCES.
    const std::vector<Case> cases = {
        {"missing", [] {}, status::bad_request, not_found, false},
        {"a folder", [&] { fs::create_directories(uninstaller); }, status::bad_request, not_found, false},
        {"a FIFO", [&] { ASSERT_TRUE(test::make_fifo(uninstaller)); }, status::bad_request, not_found, false},
        {"not executable", [&] { make_file(fs::perms::owner_read | fs::perms::owner_write); },
         status::bad_request, R"x({"error":"Permission denied (os error 13)"})x", true},
        {"executable", [&] { make_file(fs::perms::owner_all); }, status::ok, R"({"ok":true})", true},
    };
    fs::create_directories(data);
    // All cases share one shutdown_, and only the last starts the uninstaller, so the earlier ones
    // still find it unfired.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(uninstaller);
        c.make();
        const bool installed =
            send(verb::get, "/local/state").body().find(R"("installed_uninstaller":true)") !=
            std::string::npos;
        EXPECT_EQ(installed, c.installed);
        Response r = send(verb::post, "/local/uninstall");
        EXPECT_EQ(r.result(), c.answer);
        EXPECT_EQ(r.body(), c.body);
        EXPECT_EQ(shutdown_->fired(), c.answer == status::ok) << "only a start stops the client";
    }
    // The uninstaller runs detached; its record of its arguments is the proof that it ran.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(ran); }, std::chrono::seconds(30)))
        << "the uninstaller never ran";
    std::ifstream record(ran);
    std::string args;
    std::getline(record, args);
    // The script's echo joins its arguments with spaces, so equality also rules out extra ones.
    EXPECT_EQ(args, "--uninstall");
}
#endif

TEST_F(ControlTest, StateIsWrittenInDocumentOrder) {
    Response r = send(verb::get, "/local/state");
    ASSERT_EQ(r.result(), status::ok);
    EXPECT_EQ(r[http::field::content_type], "application/json");
    EXPECT_TRUE(r.body().starts_with(R"({"version":")" + std::string(CLIENT_VERSION) +
                                     R"(","internet_online":false,)"))
        << r.body();
    // The prefix covers only the first keys; parsing shows that the whole body is valid JSON.
    EXPECT_TRUE(json::parse(r.body()));
}

}  // namespace
}  // namespace tarnevo::api
