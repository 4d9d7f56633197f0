// Runs the real client program: it opens its boot page in the (stand-in)
// browser, answers its local API, and quits cleanly on request.

#include "support/child_process.hpp"
#include "support/client_under_test.hpp"
#include "support/fake_service.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/http_client.hpp"
#include "support/json_keys.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_child.hpp"

#include "base/version.hpp"
#include "engine/self_update.hpp"
#include "host/atomic_file.hpp"
#include "host/crypto.hpp"
#include "host/env.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "json/parse.hpp"
#include "state/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

TEST(ClientProcessTest, OpensBootPageAndQuitsOnRequest) {
    test::ClientUnderTest client;
    ASSERT_TRUE(client.start({"--unknown", "-headless", "--headless=no"}));
    const test::BootInfo* boot = &client.boot();

    const fs::path profile = client.data_folder() / "ui-profile";
    ASSERT_EQ(boot->browser_args.size(), 5u);
    EXPECT_EQ(boot->browser_args[1], "--window-size=1100,760");
    EXPECT_EQ(fs::path(boot->browser_args[2].substr(std::string("--user-data-dir=").size())), profile);
    EXPECT_EQ(boot->browser_args[3], "--no-first-run");
    EXPECT_EQ(boot->browser_args[4], "--no-default-browser-check");
    EXPECT_EQ(boot->token.size(), 32u);
    EXPECT_TRUE(fs::is_directory(profile));

    auto refused =
        test::http_request(boot->port, http::verb::post, "/local/quit", {{"x-tarnevo-local-token", "wrong"}});
    EXPECT_EQ(refused.result(), http::status::forbidden);
    EXPECT_EQ(refused.body(), "{\"error\":\"invalid local UI token\"}");

    auto reply = test::http_request(boot->port, http::verb::post, "/local/quit",
                                    {{"x-tarnevo-local-token", boot->token}});
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), "{\"ok\":true}");
    EXPECT_EQ(reply[http::field::content_type], "application/json");

    auto status = client.process().wait(60s);
    ASSERT_TRUE(status) << "the client did not exit after quit";
    EXPECT_EQ(*status, 0);
    // A fresh start without a save leaves no configuration behind.
    EXPECT_FALSE(fs::exists(client.data_folder() / "config.json"));
}

TEST(ClientProcessTest, AnswersStateAndControlActions) {
    test::ClientUnderTest client;
    ASSERT_TRUE(client.start());
    const test::BootInfo* boot = &client.boot();
    const std::vector<std::pair<std::string, std::string>> token = {{"x-tarnevo-local-token", boot->token}};
    auto with_json = token;
    with_json.emplace_back("Content-Type", "application/json");

    auto state = test::http_request(boot->port, http::verb::get, "/local/state", token);
    ASSERT_EQ(state.result(), http::status::ok);
    EXPECT_EQ(test::top_level_keys(state.body()), test::STATE_DOCUMENT_KEYS);
    EXPECT_NE(state.body().find("\"logs\":[{\"ts\":"), std::string::npos);
    EXPECT_NE(
        state.body().find("\"msg\":\"Tarnevo Cafe Client v" + std::string(CLIENT_VERSION) + " started.\""),
        std::string::npos);

    auto paused =
        test::http_request(boot->port, http::verb::post, "/local/toggle", with_json, R"({"enabled":false})");
    ASSERT_EQ(paused.result(), http::status::ok);
    EXPECT_EQ(test::top_level_keys(paused.body()), (std::vector<std::string>{"ok", "state"}));
    EXPECT_NE(paused.body().find(R"("logs":[{"level":"info","msg":)"), std::string::npos)
        << "sorted keys inside";

    auto settings = test::http_request(boot->port, http::verb::post, "/local/settings", with_json,
                                       R"({"idle_threshold_secs":5,"ceiling_w":60000,"desk_id":"Desk 9!"})");
    ASSERT_EQ(settings.result(), http::status::ok);
    const fs::path config_path = client.data_folder() / "config.json";
    auto saved = read_config_file(config_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->idle_threshold_secs, 10u);
    EXPECT_EQ(saved->ceiling_w, 50000u);
    EXPECT_EQ(saved->desk_id, "Desk9");

    auto signout = test::http_request(boot->port, http::verb::post, "/local/signout", token);
    ASSERT_EQ(signout.result(), http::status::ok);
    EXPECT_NE(signout.body().find(R"("msg":"Signed out.")"), std::string::npos);
    EXPECT_NE(signout.body().find(R"("ws_state":"disconnected")"), std::string::npos);

    auto status = client.quit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

#ifndef _WIN32
TEST(ClientProcessTest, StartsWithTheDefaultsWhenConfigJsonIsNoFile) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
        test::ClientUnderTest client;
        const fs::path config_path = client.data_folder() / "config.json";
        fs::create_directories(client.data_folder());
        if (fifo) {
            ASSERT_TRUE(test::make_fifo(config_path));
        } else {
            fs::create_directories(config_path);
        }
        // A client that waits in open() never opens its boot page, and the
        // start's own deadline ends the test.
        ASSERT_TRUE(client.start());

        auto state = client.call(http::verb::get, "/local/state");
        ASSERT_EQ(state.result(), http::status::ok);
        EXPECT_NE(state.body().find(R"("cafe_id":"my-cafe")"), std::string::npos) << state.body();
        EXPECT_NE(state.body().find(R"("signed_in":false)"), std::string::npos);
        auto status = client.quit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }
}
#endif

// A client killed while saving leaves its temporary file behind; a start
// removes it once it is old, and never a save another client has under way.
TEST(ClientProcessTest, AStartRemovesWhatAKilledSaveLeftBehind) {
    test::ClientUnderTest client;
    fs::create_directories(client.data_folder());
    const fs::path config_path = client.data_folder() / "config.json";
    {
        const auto child = test::test_child_program();
        test::ChildProcess saver(host::path_to_utf8(child), {"save", host::path_to_utf8(config_path)}, {});
        ASSERT_TRUE(saver.started());
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(config_path); }, 60s))
            << "the saver never saved";
        ASSERT_FALSE(saver.wait(0ms)) << "the saver ended by itself";
    }  // killed here, at whatever point of a save it had reached

    const auto killed_save = read_config_file(config_path);
    ASSERT_TRUE(killed_save) << "the kill left config.json broken";
    EXPECT_TRUE(killed_save->cafe_id.starts_with("round-"));

    // What more kills would have left, and names that only look like it.
    const std::vector<std::string> abandoned = {"config.json.tmp-0123456789ab",
                                                "config.json.tmp-ffffffffffff"};
    const std::vector<std::string> kept = {"config.json.tmp-0123", "config.json.tmp-0123456789ab.keep",
                                           "other.json.tmp-0123456789ab", "config.json.bak"};
    const auto long_ago = fs::file_time_type::clock::now() - host::SAVE_ABANDONED_AFTER - 1min;
    for (const auto& name : abandoned) {
        std::ofstream(client.data_folder() / name) << "{\"api_url\":";
        fs::last_write_time(client.data_folder() / name, long_ago);
    }
    for (const auto& name : kept) std::ofstream(client.data_folder() / name) << "mine";
    // What a save of another client on this data folder has under way.
    const std::string in_progress = "config.json.tmp-cccccccccccc";
    std::ofstream(client.data_folder() / in_progress) << "{\"api_url\":";
    fs::create_directories(client.data_folder() / "config.json.tmp-aaaaaaaaaaaa");

    ASSERT_TRUE(client.start());
    auto state = client.call(http::verb::get, "/local/state");
    ASSERT_EQ(state.result(), http::status::ok);
    EXPECT_NE(state.body().find(R"("cafe_id":")" + killed_save->cafe_id + "\""), std::string::npos);

    for (const auto& entry : fs::directory_iterator(client.data_folder())) {
        const std::string name = entry.path().filename().string();
        const bool temporary_name = name.size() == 28 && name.starts_with("config.json.tmp-") &&
                                    name.find_first_not_of("0123456789abcdef", 16) == std::string::npos;
        EXPECT_FALSE(temporary_name && entry.is_regular_file() && name != in_progress) << name << " was left";
    }
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(client.data_folder() / name)) << name;
    EXPECT_TRUE(fs::exists(client.data_folder() / in_progress))
        << "another client's save in progress was removed";
    EXPECT_TRUE(fs::is_directory(client.data_folder() / "config.json.tmp-aaaaaaaaaaaa"));
    EXPECT_EQ(read_config_file(config_path), killed_save) << "start-up does not write config.json";

    auto status = client.quit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// A client killed while an update downloads leaves the download's part file
// behind, as large as the release; a start once it is older than any
// download may run removes it, and nothing that only looks like one, nor a
// younger part file that another client on this data folder may be writing.
TEST(ClientProcessTest, AStartRemovesThePartFileOfAnUpdateThatWasKilled) {
    const std::string part_prefix = "TarnevoCafe.new.exe.part-";
    const std::string release(2 << 20, 'r');
    std::promise<void> killed;
    test::RawHttpServer slow(test::answer_half_until(release, killed.get_future().share(), 240s));
    test::FakeService service;
    service.release_manifest(R"({"available":true,"sha256":")" + host::sha256_hex(release) +
                             R"(","download_url":")" + slow.url("/TarnevoCafe.exe") + "\"}");
    test::ClientUnderTest client;
    ASSERT_TRUE(client.start());
    const auto login =
        client.call(http::verb::post, "/local/login/key",
                    R"({"api_url":")" + service.base_url() +
                        R"(","api_key":"tarnevo_sk_part","cafe_id":"cafe-part","desk_id":"DESK-PART"})");
    ASSERT_EQ(login.result(), http::status::ok) << login.body();

    auto update = client.call_later(http::verb::post, "/local/update");
    const bool downloading = test::wait_until([&] { return !client.update_part_files().empty(); }, 60s);
    client.kill();
    update.wait();  // the kill ends the call without an answer
    killed.set_value();
    ASSERT_TRUE(downloading) << "the download never began";
    const auto left = client.update_part_files();
    ASSERT_EQ(left.size(), 1u) << "the kill left no part file to remove";

    fs::last_write_time(client.data_folder() / left.front(),
                        fs::file_time_type::clock::now() - engine::UPDATE_PART_ABANDONED_AFTER - 1min);
    const std::vector<std::string> kept = {part_prefix + "0123abc", part_prefix + "0123abcd.keep",
                                           "TarnevoCafe.exe.part-0123abcd", part_prefix + "5555bbbb"};
    for (const auto& name : kept) std::ofstream(client.data_folder() / name) << "mine";
    ASSERT_TRUE(client.start());
    EXPECT_FALSE(fs::exists(client.data_folder() / left.front())) << left.front() << " was left";
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(client.data_folder() / name)) << name;

    auto status = client.quit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

#ifndef _WIN32
// The client killed at random moments of its settings saves, round after
// round: whatever the kill interrupted, its own loader reads config.json
// with the settings of the last answered save or of the one in flight and
// with the sign-in token, which no file holds in the clear, and the next
// start comes up signed in with those settings. (bench/run-save-kill does
// the same a thousand times. Under Wine each start takes seconds, so this
// runs on Linux only; the Windows rename has its own test.)
TEST(ClientProcessTest, KillsDuringSettingsSavesLeaveALoadableConfigurationAndNoPlainToken) {
    test::FakeService service;
    test::ClientUnderTest client;
    // The test reads the protected token with the client's own key.
    test::ScopedEnv config_home("XDG_CONFIG_HOME", client.env().at("XDG_CONFIG_HOME"));
    const fs::path config_path = client.data_folder() / "config.json";
    const std::string key = "tarnevo_sk_" + host::uuid_v4_hex();

    ASSERT_TRUE(client.start());
    auto login = client.call(http::verb::post, "/local/login/key",
                             R"({"api_url":")" + service.base_url() + R"(","api_key":")" + key +
                                 R"(","cafe_id":"cafe-kill","desk_id":"DESK-KILL"})");
    ASSERT_EQ(login.result(), http::status::ok) << login.body();
    auto signed_in = read_config_file(config_path);
    ASSERT_TRUE(signed_in);
    std::string on_disk = signed_in->blender_path;

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> kill_after_us(0, 30000);  // a save with its fsyncs takes milliseconds
    const auto settings = [](int save) {
        return R"({"blender_path":"/kill/blender-)" + std::to_string(save) + R"(","idle_threshold_secs":)" +
               std::to_string(100 + save) + "}";
    };
    int save = 0;
    for (int round = 1; round <= 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            ASSERT_TRUE(client.start());
            const json::Value state = client.state();
            const json::Value* config = state.find("config");
            ASSERT_TRUE(config && config->find("blender_path"));
            EXPECT_EQ(config->find("blender_path")->as_string(), on_disk)
                << "the start lost the saved settings";
            EXPECT_TRUE(state.find("signed_in") && state.find("signed_in")->as_bool());
        }
        std::string before = on_disk;
        if (round % 2 == 0) {
            ++save;
            ASSERT_EQ(client.call(http::verb::post, "/local/settings", settings(save)).result(),
                      http::status::ok);
            before = "/kill/blender-" + std::to_string(save);
        }
        ++save;
        const std::string in_flight = "/kill/blender-" + std::to_string(save);
        std::atomic<bool> answered = false;
        std::thread saver([&, body = settings(save)] {
            try {
                answered =
                    client.call(http::verb::post, "/local/settings", body).result() == http::status::ok;
            } catch (const std::exception&) {
                // Killed before it answered.
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
        client.kill();
        saver.join();

        const auto loaded = read_config_file(config_path);
        ASSERT_TRUE(loaded) << "the kill left a config.json that does not load";
        EXPECT_EQ(loaded->auth_token, key);
        if (answered) {
            EXPECT_EQ(loaded->blender_path, in_flight);
        } else {
            EXPECT_TRUE(loaded->blender_path == in_flight || loaded->blender_path == before)
                << loaded->blender_path;
        }
        const std::string mark = "/kill/blender-";
        if (loaded->blender_path.starts_with(mark)) {
            const auto loaded_save = std::stoull(loaded->blender_path.substr(mark.size()));
            EXPECT_EQ(loaded->idle_threshold_secs, 100 + loaded_save) << "the file mixes two saves";
        }
        for (const fs::path& folder : {client.data_folder(), client.root() / "config"}) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (!entry.is_regular_file()) continue;
                EXPECT_EQ(test::read_file(entry.path()).find(key), std::string::npos)
                    << entry.path() << " holds the token in the clear";
            }
        }
        on_disk = loaded->blender_path;
    }
}
#endif

// The verdict itself depends on how busy the machine is; the benchmarks hold
// the timing target. Here: the report's form, and an exit status that says
// what the report says.
TEST(BenchEvictTest, PrintsTheProofAndExitsWithItsVerdict) {
    // --headless alongside changes nothing: the proof mode builds nothing else.
    auto run = host::run_captured(test::built_path(TARNEVO_CLIENT_EXE), {"--headless", "--bench-evict"},
                                  std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error();
    const std::string& out = run->out;
    ASSERT_FALSE(out.empty()) << run->err;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_TRUE(out.starts_with("{\n  \"runs\": 20,\n")) << out;
    EXPECT_EQ(test::top_level_keys(out),
              (std::vector<std::string>{"runs", "min_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms",
                                        "residual_processes", "sla_pass"}));
    const auto parsed = json::parse(out);
    ASSERT_TRUE(parsed) << out;
    const json::Value& report = parsed.value();
    const auto* runs = report.find("runs");
    ASSERT_TRUE(runs && runs->is_u64()) << out;
    EXPECT_EQ(runs->as_u64(), 20u);
    std::vector<double> times;
    for (const char* key : {"min_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms"}) {
        const auto* time = report.find(key);
        ASSERT_TRUE(time && time->is_number()) << key << " in " << out;
        times.push_back(time->to_double());
    }
    EXPECT_GE(times.front(), 0.0) << out;
    EXPECT_TRUE(std::ranges::is_sorted(times)) << "percentiles out of order: " << out;
    const auto* residuals = report.find("residual_processes");
    EXPECT_TRUE(residuals && residuals->is_u64()) << out;
    const auto* verdict = report.find("sla_pass");
    ASSERT_TRUE(verdict && verdict->is_bool()) << out;
    EXPECT_EQ(run->exit_code, verdict->as_bool() ? 0 : 1) << out;
}

}  // namespace
}  // namespace tarnevo
