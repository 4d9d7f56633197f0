// The real client program working for the (fake) service: signed in with an
// API key through its local API, it connects its master session, renders
// with the stand-in Blender in a real sandbox job, uploads, and answers; and
// a player's input ends a running render, as does (on Linux) an X display
// that goes away, which the client survives. Under Wine the session runs over
// WinHTTP's WebSocket, the engine in a Job Object, and the input is a real
// mouse move by SendInput.

#include "engine/preemption.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/client_under_test.hpp"
#include "support/fake_service.hpp"
#include "support/process_watch.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::messages_of_type;
using test::string_member;

constexpr auto PATIENCE = 60s;  // a client starting under Wine takes seconds

std::string stand_in_blender() {
    return host::path_to_utf8(host::current_exe_path()->parent_path() / TARNEVO_STAND_IN_ENGINE_NAME);
}

std::string json_text(json::Object object) {
    return json::write_compact(json::Value(std::move(object)));
}

std::string key_login(const test::FakeService& service, const std::string& key) {
    return json_text({{"api_url", service.base_url()},
                      {"api_key", key},
                      {"cafe_id", "cafe-e2e"},
                      {"desk_id", "DESK-E2E"}});
}

// Points a started, not dedicated desk at the stand-in Blender, signs it in
// and waits for its hello.
::testing::AssertionResult sign_in_for_renders(test::ClientUnderTest& client, test::FakeService& service) {
    auto settings =
        client.call(http::verb::post, "/local/settings", json_text({{"blender_path", stand_in_blender()}}));
    if (settings.result() != http::status::ok) return ::testing::AssertionFailure() << settings.body();
    auto login = client.call(http::verb::post, "/local/login/key", key_login(service, "tarnevo_sk_e2e"));
    if (login.result() != http::status::ok) return ::testing::AssertionFailure() << login.body();
    if (!service.master().wait_for_text(1, PATIENCE)) return ::testing::AssertionFailure() << "no hello";
    return ::testing::AssertionSuccess();
}

bool answered(test::FakeService& service) {
    return service.master().wait_until(
        [](const test::MasterRecord& r) {
            return !messages_of_type(r, "render_result").empty() ||
                   !messages_of_type(r, "render_fail").empty();
        },
        PATIENCE);
}

bool work_folder_empty(const fs::path& data) {
    std::error_code ec;
    return !fs::exists(data / "work") || fs::is_empty(data / "work", ec);
}

// The task's one answer is a render_fail "preempted", its work folder is
// gone, and the desk counts the preemption.
void expect_one_preempted_render(test::FakeService& service, test::ClientUnderTest& client) {
    ASSERT_TRUE(answered(service));
    const auto failures = messages_of_type(service.master().record(), "render_fail");
    ASSERT_EQ(failures.size(), 1u) << service.master().record().texts.back();
    EXPECT_EQ(string_member(failures[0], "reason"), "preempted");
    EXPECT_TRUE(work_folder_empty(client.data_folder()));
    auto state = client.call(http::verb::get, "/local/state");
    EXPECT_NE(state.body().find(R"("preemptions":1)"), std::string::npos) << state.body();
}

// Starts a dedicated desk that renders with the stand-in Blender, for a
// service that serves the scene "scene.blend".
::testing::AssertionResult start_dedicated_desk(test::ClientUnderTest& client, test::FakeService& service) {
    service.serve_file("scene.blend", "end-to-end scene");
    if (!client.start()) return ::testing::AssertionFailure() << "the client did not start";
    auto settings = client.call(http::verb::post, "/local/settings",
                                json_text({{"blender_path", stand_in_blender()}, {"dedicated_mode", true}}));
    if (settings.result() != http::status::ok) return ::testing::AssertionFailure() << settings.body();
    return ::testing::AssertionSuccess();
}

// The desk's hello, once it has come, says who signed it in.
void expect_hello_with_key(test::FakeService& service, const std::string& key) {
    auto hello = service.master().wait_for_text(1, PATIENCE);
    ASSERT_TRUE(hello);
    EXPECT_EQ(string_member(*hello, "t"), "master_hello");
    EXPECT_EQ(string_member(*hello, "key"), key);
    EXPECT_EQ(string_member(*hello, "cafe_id"), "cafe-e2e");
}

// A signed-in, connected desk renders one task and answers with the hash of
// what it uploaded.
void expect_one_render(test::FakeService& service, test::ClientUnderTest& client) {
    service.master().send_text(test::render_task_json(service, "e2e-1", "scene.blend"));
    ASSERT_TRUE(answered(service));
    const auto results = messages_of_type(service.master().record(), "render_result");
    ASSERT_EQ(results.size(), 1u) << service.master().record().texts.back();
    auto upload = service.wait_for_upload("e2e-1.exr");
    ASSERT_TRUE(upload);
    EXPECT_NE(upload->find("scene=end-to-end scene"), std::string::npos);
    EXPECT_EQ(string_member(results[0], "output_sha256"), host::sha256_hex(*upload));
    EXPECT_EQ(string_member(results[0], "desk_id"), "DESK-01");  // the task named none
    EXPECT_TRUE(work_folder_empty(client.data_folder()));

    auto state = client.call(http::verb::get, "/local/state");
    EXPECT_NE(state.body().find(R"("tiles_completed":1)"), std::string::npos) << state.body();
    EXPECT_NE(state.body().find(R"("ws_state":"connected")"), std::string::npos);
}

TEST(EngineEndToEnd, SignsInWithAnApiKeyAndRendersForTheService) {
    test::FakeService service;
    test::ClientUnderTest client;
    ASSERT_TRUE(start_dedicated_desk(client, service));

    auto refused = client.call(http::verb::post, "/local/login/key", key_login(service, "sk_live_other"));
    EXPECT_EQ(refused.result(), http::status::bad_request);
    EXPECT_EQ(refused.body(), R"x({"error":"API key rejected by server (HTTP 401)"})x");

    auto login = client.call(http::verb::post, "/local/login/key", key_login(service, "tarnevo_sk_e2e"));
    ASSERT_EQ(login.result(), http::status::ok) << login.body();
    ASSERT_NO_FATAL_FAILURE(expect_hello_with_key(service, "tarnevo_sk_e2e"));
    ASSERT_NO_FATAL_FAILURE(expect_one_render(service, client));
    EXPECT_EQ(client.quit(), 0);
}

// The session the service hands out at an e-mail sign-in is the desk's key
// from then on: its master session and the café's figures use it.
TEST(EngineEndToEnd, SignsInByEmailAndRendersForTheService) {
    test::FakeService service;
    service.add_account("owner@cafe.test", "correct horse", "sess_e2e_owner");
    test::ClientUnderTest client;
    ASSERT_TRUE(start_dedicated_desk(client, service));

    auto login = client.call(http::verb::post, "/local/login/email",
                             json_text({{"api_url", service.base_url()},
                                        {"email", "owner@cafe.test"},
                                        {"password", "correct horse"},
                                        {"cafe_id", "cafe-e2e"},
                                        {"desk_id", "DESK-E2E"}}));
    ASSERT_EQ(login.result(), http::status::ok) << login.body();
    EXPECT_NE(login.body().find(
                  "\"msg\":\"Signed in as owner@cafe.test. Connecting desk to tarnevo.studio\u2026\""),
              std::string::npos)
        << login.body();
    ASSERT_NO_FATAL_FAILURE(expect_hello_with_key(service, "sess_e2e_owner"));
    ASSERT_NO_FATAL_FAILURE(expect_one_render(service, client));

    // The café's figures came with the session.
    auto state = client.call(http::verb::get, "/local/state");
    EXPECT_NE(state.body().find(R"("network_desks_online":12)"), std::string::npos) << state.body();
    EXPECT_EQ(client.quit(), 0);
}

TEST(EngineEndToEnd, PlayerInputEndsARunningRender) {
    test::FakeService service;
    service.serve_file("scene.blend", "sleep");  // the stand-in renders for a minute
    test::ClientUnderTest client;
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(sign_in_for_renders(client, service));
    service.master().send_text(test::render_task_json(service, "e2e-2", "scene.blend"));

#ifdef _WIN32
    ASSERT_TRUE(test::wait_until(
        [&] {
            return client.call(http::verb::get, "/local/state").body().find(R"("desk_state":"rendering")") !=
                   std::string::npos;
        },
        PATIENCE));
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dx = 3;
    move.mi.dy = 3;
    move.mi.dwFlags = MOUSEEVENTF_MOVE;
    ASSERT_EQ(::SendInput(1, &move, sizeof move), 1u);
#else
    // Without a display the desk reads no idle time, which counts as a
    // player at the desk: the render is ended as soon as the watch sees it.
#endif

    ASSERT_NO_FATAL_FAILURE(expect_one_preempted_render(service, client));
    EXPECT_EQ(client.quit(), 0);
}

#ifndef _WIN32

// The idle time in the client's state document; none when it does not answer.
std::optional<std::uint64_t> idle_secs_of(test::ClientUnderTest& client) {
    auto state = client.call(http::verb::get, "/local/state");
    if (state.result() != http::status::ok) return std::nullopt;
    const auto parsed = json::parse(state.body());
    if (!parsed) return std::nullopt;
    const json::Value* idle = parsed.value().find("idle_secs");
    if (idle == nullptr || !idle->is_u64()) return std::nullopt;
    return idle->as_u64();
}

TEST(EngineEndToEnd, ALostDisplayEndsARunningRenderAndTheClientLivesOn) {
    if (!test::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test::Xvfb display;
    ASSERT_TRUE(display.running());
    test::FakeService service;
    service.serve_file("scene.blend", "sleep");  // the stand-in renders for a minute
    test::ClientUnderTest client;
    client.set_env("DISPLAY", display.display());
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(sign_in_for_renders(client, service));
    // Nobody types on the new display: once its idle time is past a player's,
    // a render runs on this desk that is not dedicated.
    ASSERT_TRUE(test::wait_until(
        [&] { return idle_secs_of(client).value_or(0) >= engine::PLAYER_INPUT_SECS; }, PATIENCE));
    service.master().send_text(test::render_task_json(service, "e2e-3", "scene.blend"));
    ASSERT_TRUE(test::wait_until(
        [&] {
            return client.call(http::verb::get, "/local/state").body().find(R"("desk_state":"rendering")") !=
                   std::string::npos;
        },
        PATIENCE));

    display.kill();
    ASSERT_NO_FATAL_FAILURE(expect_one_preempted_render(service, client));

    // A server back on the display is read again.
    ASSERT_TRUE(display.restart());
    EXPECT_TRUE(test::wait_until([&] { return idle_secs_of(client).value_or(0) >= 1; }, PATIENCE));
    EXPECT_EQ(client.quit(), 0);
}

#endif

}  // namespace
}  // namespace tarnevo
