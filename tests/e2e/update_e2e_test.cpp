// The real client updating itself from the dev service: it answers, exits,
// the swap puts the release in place of its program, and the release starts
// on the same data folder. The client runs from a copy in the test's own
// folder, since the update replaces the program it runs from.
#ifndef _WIN32

#include "host/crypto.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/child_process.hpp"
#include "support/client_under_test.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/held_body.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto UPDATE_PATIENCE = 60s;
constexpr const char* RELEASE_VERSION = "9.9.9-e2e";

// The dev service as a program, on a port of its own choosing.
class DevServiceProgram {
public:
    DevServiceProgram(const fs::path& folder, const fs::path& release)
        : port_file_(folder / "dev-service.port"),
          process_(TARNEVO_DEV_SERVICE_EXE,
                   {"--port-file", port_file_.string(), "--release", release.string(), "--release-version",
                    RELEASE_VERSION},
                   {}) {}

    // Empty until the service has said where it listens.
    std::string base_url() {
        std::string port;
        if (!test::wait_until(
                [&] {
                    port = test::read_file(port_file_);
                    return port.ends_with('\n') || process_.wait(0ms);
                },
                UPDATE_PATIENCE) ||
            !port.ends_with('\n')) {
            return {};
        }
        port.pop_back();
        return "http://127.0.0.1:" + port;
    }

private:
    fs::path port_file_;
    test::ChildProcess process_;
};

// Whatever the client started in `folder` and left running is ended with the test.
class EndsWhatRunsIn {
public:
    explicit EndsWhatRunsIn(fs::path folder) : folder_(std::move(folder)) {}
    ~EndsWhatRunsIn() {
        const auto pids = test::processes_working_in(folder_);
        for (const long long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
        test::wait_processes_gone(pids, UPDATE_PATIENCE);
    }

private:
    fs::path folder_;
};

// The process that runs the program at `exe`, among those working in `folder`.
std::optional<long long> process_running(const fs::path& exe, const fs::path& folder) {
    for (const long long pid : test::processes_working_in(folder)) {
        std::error_code ec;
        const fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && image == exe) return pid;
    }
    return std::nullopt;
}

fs::path copy_of_the_client(test::TempDir& dir) {
    const fs::path exe = dir.folder("app") / "TarnevoCafe";
    fs::copy_file(TARNEVO_CLIENT_EXE, exe);
    return exe;
}

// The client run from a copy of its program in the test's folder, since the
// update replaces the program it runs from. The swap and the release it
// starts work in a folder of their own; what they leave running ends with
// the test.
struct CopiedClient {
    explicit CopiedClient(test::TempDir& dir)
        : exe(copy_of_the_client(dir)),
          old_program(test::read_file(exe)),
          scripts(dir.folder("tmp")),
          cleanup(scripts) {
        client.set_program(exe);
        client.set_env("TMPDIR", scripts.string());
    }

    fs::path exe;
    std::string old_program;
    fs::path scripts;
    EndsWhatRunsIn cleanup;
    test::ClientUnderTest client;
};

test::HttpReply sign_in(test::ClientUnderTest& client, const std::string& service_url) {
    return client.call(http::verb::post, "/local/login/key",
                       json::write_compact(json::Value(json::Object{{"api_url", service_url},
                                                                    {"api_key", "tarnevo_sk_e2e"},
                                                                    {"cafe_id", "cafe-e2e"},
                                                                    {"desk_id", "DESK-E2E"}})));
}

TEST(UpdateEndToEnd, TheClientReplacesItselfWithTheOfferedReleaseAndStartsItOnTheSameData) {
    test::TempDir dir;
    CopiedClient copied(dir);
    const fs::path& exe = copied.exe;
    const fs::path& scripts = copied.scripts;
    test::ClientUnderTest& client = copied.client;
    ASSERT_FALSE(copied.old_program.empty());
    // The same program with bytes of its own at the end: it runs as the old
    // one does, and its file and its image tell it apart.
    const std::string release = copied.old_program + "\nrelease " + host::uuid_v4_hex() + "\n";
    const fs::path release_file = dir.file("release.bin", release);
    DevServiceProgram service(dir.path(), release_file);
    const std::string service_url = service.base_url();
    ASSERT_FALSE(service_url.empty()) << "the dev service did not start";

    ASSERT_TRUE(client.start());
    const test::BootInfo old_boot = client.boot();
    const long long old_pid = client.process().pid();
    const auto login = sign_in(client, service_url);
    ASSERT_EQ(login.result(), http::status::ok) << login.body();
    ASSERT_TRUE(client.forget_boot());

    const auto reply = client.call(http::verb::post, "/local/update");
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), std::string(R"({"ok":true,"version":")") + RELEASE_VERSION + "\"}");
    EXPECT_EQ(client.process().wait(UPDATE_PATIENCE), 0) << "the old client did not exit";

    ASSERT_TRUE(client.wait_for_new_boot(UPDATE_PATIENCE));
    EXPECT_NE(client.boot().token, old_boot.token);
    EXPECT_EQ(test::read_file(exe), release);
    EXPECT_FALSE(fs::exists(client.data_folder() / "TarnevoCafe.new.exe"));
    const auto restarted = process_running(exe, scripts);
    ASSERT_TRUE(restarted) << "no process runs " << exe;
    EXPECT_NE(*restarted, old_pid);
    EXPECT_EQ(test::read_file("/proc/" + std::to_string(*restarted) + "/exe"), release);

    // The same data folder: the sign-in of the old process is the new one's.
    const auto state = client.call(http::verb::get, "/local/state");
    ASSERT_EQ(state.result(), http::status::ok);
    EXPECT_NE(state.body().find("\"api_url\":\"" + service_url + "\""), std::string::npos) << state.body();
    EXPECT_NE(state.body().find(R"("cafe_id":"cafe-e2e")"), std::string::npos) << state.body();

    EXPECT_EQ(client.call(http::verb::post, "/local/quit").result(), http::status::ok);
    EXPECT_TRUE(test::wait_processes_gone({*restarted}, UPDATE_PATIENCE));
}

// A release that does not match its digest never reaches the program's file
// and the client runs on.
TEST(UpdateEndToEnd, AReleaseThatFailsItsCheckLeavesTheClientAsItWas) {
    test::TempDir dir;
    CopiedClient copied(dir);
    test::ClientUnderTest& client = copied.client;
    // Smaller than any program: the client refuses it before the digest.
    const fs::path release_file = dir.file("release.bin", "not a program");
    DevServiceProgram service(dir.path(), release_file);
    const std::string service_url = service.base_url();
    ASSERT_FALSE(service_url.empty()) << "the dev service did not start";

    ASSERT_TRUE(client.start());
    const auto login = sign_in(client, service_url);
    ASSERT_EQ(login.result(), http::status::ok) << login.body();

    const auto reply = client.call(http::verb::post, "/local/update");
    EXPECT_EQ(reply.result(), http::status::bad_request);
    EXPECT_EQ(reply.body(),
              "{\"error\":\"Downloaded update binary is unexpectedly small \u2014 aborting.\"}");
    EXPECT_EQ(client.call(http::verb::get, "/local/state").result(), http::status::ok);
    EXPECT_EQ(test::read_file(copied.exe), copied.old_program);
    EXPECT_TRUE(test::processes_working_in(copied.scripts).empty()) << "a swap was started";
    EXPECT_EQ(client.quit(), 0);
}

// A quit or a Ctrl-C while the release downloads ends the client as it
// would at any other time: the download stops, its part file goes, and no
// swap starts. The server holds the release's second half until the client
// has ended, or until the wait for that has given up.
TEST(UpdateEndToEnd, AQuitOrCtrlCDuringTheDownloadEndsTheClientAndInstallsNothing) {
    const struct {
        const char* name;
        std::function<void(test::ClientUnderTest&)> stop;
    } ways[] = {
        {"quit",
         [](test::ClientUnderTest& client) {
             EXPECT_EQ(client.call(http::verb::post, "/local/quit").result(), http::status::ok);
         }},
        {"Ctrl-C",
         [](test::ClientUnderTest& client) {
             ASSERT_EQ(::kill(static_cast<pid_t>(client.process().pid()), SIGINT), 0);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        test::TempDir dir;
        CopiedClient copied(dir);
        test::ClientUnderTest& client = copied.client;
        const std::string release = copied.old_program + "\nrelease " + host::uuid_v4_hex() + "\n";
        std::promise<void> ended;
        test::RawHttpServer slow(
            test::answer_half_until(release, ended.get_future().share(), 2 * UPDATE_PATIENCE));
        test::FakeService service;
        service.release_manifest(R"({"available":true,"version":"9.9.9","sha256":")" +
                                 host::sha256_hex(release) + R"(","download_url":")" +
                                 slow.url("/TarnevoCafe") + "\"}");
        ASSERT_TRUE(client.start());
        const auto login = sign_in(client, service.base_url());
        ASSERT_EQ(login.result(), http::status::ok) << login.body();

        auto update = client.call_later(http::verb::post, "/local/update");
        ASSERT_TRUE(test::wait_until([&] { return !client.update_part_files().empty(); }, UPDATE_PATIENCE))
            << "the download never began";
        way.stop(client);
        EXPECT_EQ(client.process().wait(UPDATE_PATIENCE), 0) << "the client ran on after it was told to stop";
        ended.set_value();

        const auto reply = update.get();
        ASSERT_TRUE(reply) << "the update was never answered";
        EXPECT_EQ(reply->result(), http::status::bad_request);
        EXPECT_EQ(reply->body(), R"({"error":"The update was cancelled: the client is shutting down."})");
        EXPECT_TRUE(client.update_part_files().empty());
        EXPECT_FALSE(fs::exists(client.data_folder() / "TarnevoCafe.new.exe"));
        EXPECT_EQ(test::read_file(copied.exe), copied.old_program);
        EXPECT_TRUE(test::processes_working_in(copied.scripts).empty()) << "a swap was started";
    }
}

// An update request whose body is still arriving when the quit comes: the
// quit wins, the update never starts, and the request is answered so.
TEST(UpdateEndToEnd, AnUpdateRequestStillArrivingAtTheQuitStartsNothing) {
    test::TempDir dir;
    CopiedClient copied(dir);
    test::ClientUnderTest& client = copied.client;
    test::FakeService service;
    service.offer_release("9.9.9", copied.old_program + "\nrelease " + host::uuid_v4_hex() + "\n");
    ASSERT_TRUE(client.start());
    const auto login = sign_in(client, service.base_url());
    ASSERT_EQ(login.result(), http::status::ok) << login.body();

    const auto reply = test::post_with_last_byte_held(client, "/local/update", "{}", [&] {
        EXPECT_EQ(client.call(http::verb::post, "/local/quit").result(), http::status::ok);
    });
    ASSERT_TRUE(reply) << "the update was never answered";
    EXPECT_EQ(reply->result(), http::status::bad_request);
    EXPECT_EQ(reply->body(), R"({"error":"The update was cancelled: the client is shutting down."})");

    EXPECT_EQ(client.process().wait(UPDATE_PATIENCE), 0);
    for (const auto& request : service.requests()) EXPECT_NE(request.target, "/api/cafe/release");
    EXPECT_EQ(test::read_file(copied.exe), copied.old_program);
    EXPECT_TRUE(test::processes_working_in(copied.scripts).empty()) << "a swap was started";
}

}  // namespace
}  // namespace tarnevo

#endif
