// The client updating itself under Wine, where a running program cannot be
// replaced: the release lands in place of the installed TarnevoCafe.exe only
// after the old client has ended, and starts again. The tests' stand-in
// PowerShell carries out the swap script and records it.
#ifdef _WIN32

#include "engine/self_update.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/client_under_test.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/held_body.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/stand_in_powershell.hpp"

#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: the tool help header needs its types.
#include <tlhelp32.h>

#include <algorithm>
#include <future>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto WINE_UPDATE_PATIENCE = 120s;  // upper bounds only: Wine starts a client in seconds
constexpr const char* WINE_RELEASE_VERSION = "9.9.9-wine";

// The processes other than `except` whose program is `exe`.
std::vector<long long> processes_running(const fs::path& exe, long long except) {
    std::vector<long long> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == except) continue;
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = static_cast<DWORD>(std::size(image));
        if (::QueryFullProcessImageNameW(process, 0, image, &size) && _wcsicmp(image, exe.c_str()) == 0) {
            found.push_back(entry.th32ProcessID);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

// Copies the client's program to where the installer puts it, in the data
// folder, as the program `client` runs, with the tests' stand-in PowerShell
// recording into `log`. Answers the program's bytes.
std::string install_client(test::ClientUnderTest& client, const fs::path& exe, const fs::path& log) {
    EXPECT_TRUE(test::install_stand_in_powershell(host::current_exe_path()->parent_path() /
                                                  TARNEVO_STAND_IN_POWERSHELL_NAME));
    client.set_env(test::STAND_IN_POWERSHELL_LOG_ENV, host::path_to_utf8(log));
    fs::create_directories(exe.parent_path());
    fs::copy_file(test::built_path(TARNEVO_CLIENT_EXE), exe);
    client.set_program(exe);
    return test::read_file(exe);
}

// The reply to a key sign-in to `service`.
auto sign_in(test::ClientUnderTest& client, const test::FakeService& service) {
    return client.call(http::verb::post, "/local/login/key",
                       json::write_compact(json::Value(json::Object{{"api_url", service.base_url()},
                                                                    {"api_key", "tarnevo_sk_wine"},
                                                                    {"cafe_id", "cafe-wine"},
                                                                    {"desk_id", "DESK-WINE"}})));
}

void expect_no_swap_script(const fs::path& log) {
    for (const auto& record : test::read_powershell_records(log)) {
        EXPECT_EQ(record.text.find("Move-Item"), std::string::npos) << "a swap script ran: " << record.text;
    }
}

TEST(UpdateWineEndToEnd, TheInstalledClientIsReplacedByTheReleaseOnceItHasEndedAndStartsAgain) {
    test::ClientUnderTest client;
    const fs::path tmp = client.root() / "tmp";
    const fs::path log = client.root() / "powershell.log";
    fs::create_directories(tmp);
    client.set_env("TEMP", tmp.string());
    client.set_env("TMP", tmp.string());
    const fs::path exe = client.data_folder() / "TarnevoCafe.exe";
    const std::string old_program = install_client(client, exe, log);
    ASSERT_FALSE(old_program.empty());
    const std::string release = old_program + "\nrelease " + host::uuid_v4_hex() + "\n";
    test::FakeService service;
    service.offer_release(WINE_RELEASE_VERSION, release);

    ASSERT_TRUE(client.start());
    const test::BootInfo old_boot = client.boot();
    const long long old_pid = client.process().pid();
    const auto login = sign_in(client, service);
    ASSERT_EQ(login.result(), http::status::ok) << login.body();
    ASSERT_TRUE(client.forget_boot());
    // The client's own probes run PowerShell too; the swap's script comes after this.
    const std::size_t before_update = test::read_powershell_records(log).size();

    const auto reply = client.call(http::verb::post, "/local/update");
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), std::string(R"({"ok":true,"version":")") + WINE_RELEASE_VERSION + "\"}");
    EXPECT_EQ(client.process().wait(WINE_UPDATE_PATIENCE), 0) << "the old client did not exit";

    ASSERT_TRUE(client.wait_for_new_boot(WINE_UPDATE_PATIENCE));
    EXPECT_NE(client.boot().token, old_boot.token);
    EXPECT_EQ(test::read_file(exe), release);
    const fs::path staged = client.data_folder() / "TarnevoCafe.new.exe";
    EXPECT_FALSE(fs::exists(staged));
    auto records = test::read_powershell_records(log);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before_update));
    const test::PowerShellRecord swap{"script", engine::update_swap_script(old_pid, staged, exe).powershell};
    EXPECT_EQ(std::count(records.begin(), records.end(), swap), 1);

    // The same data folder: the old client's sign-in is the new one's.
    const auto state = client.call(http::verb::get, "/local/state");
    ASSERT_EQ(state.result(), http::status::ok);
    EXPECT_NE(state.body().find(R"("cafe_id":"cafe-wine")"), std::string::npos) << state.body();

    const auto restarted = processes_running(exe, old_pid);
    EXPECT_EQ(restarted.size(), 1u);
    EXPECT_EQ(client.call(http::verb::post, "/local/quit").result(), http::status::ok);
    EXPECT_TRUE(test::wait_processes_gone(restarted, WINE_UPDATE_PATIENCE));
}

// A quit while the release downloads ends the client as at any other time:
// WinHTTP's download stops, its part file goes, no swap script runs and the
// program stays as it was. The server holds the release's second half until
// the client has ended, or until the wait for that has given up; Wine's
// WinHTTP reads on after the client has let go, so it must not be held longer.
TEST(UpdateWineEndToEnd, AQuitDuringTheDownloadEndsTheClientAndInstallsNothing) {
    test::ClientUnderTest client;
    const fs::path log = client.root() / "powershell.log";
    const fs::path exe = client.data_folder() / "TarnevoCafe.exe";
    const std::string old_program = install_client(client, exe, log);
    const std::string release = old_program + "\nrelease " + host::uuid_v4_hex() + "\n";
    std::promise<void> ended;
    test::RawHttpServer slow(
        test::answer_half_until(release, ended.get_future().share(), 2 * WINE_UPDATE_PATIENCE));
    test::FakeService service;
    service.release_manifest(R"({"available":true,"version":"9.9.9","sha256":")" + host::sha256_hex(release) +
                             R"(","download_url":")" + slow.url("/TarnevoCafe.exe") + "\"}");

    ASSERT_TRUE(client.start());
    const auto login = sign_in(client, service);
    ASSERT_EQ(login.result(), http::status::ok) << login.body();
    auto update = client.call_later(http::verb::post, "/local/update");
    ASSERT_TRUE(test::wait_until([&] { return !client.update_part_files().empty(); }, WINE_UPDATE_PATIENCE))
        << "the download never began";
    EXPECT_EQ(client.call(http::verb::post, "/local/quit").result(), http::status::ok);
    EXPECT_EQ(client.process().wait(WINE_UPDATE_PATIENCE), 0) << "the client ran on after the quit";
    ended.set_value();

    const auto reply = update.get();
    ASSERT_TRUE(reply) << "the update was never answered";
    EXPECT_EQ(reply->body(), R"({"error":"The update was cancelled: the client is shutting down."})");
    EXPECT_TRUE(client.update_part_files().empty());
    EXPECT_FALSE(fs::exists(client.data_folder() / "TarnevoCafe.new.exe"));
    EXPECT_EQ(test::read_file(exe), old_program);
    expect_no_swap_script(log);
}

// An update request whose body is still arriving when the quit comes: the
// quit wins, the update never starts, and the request is answered so.
TEST(UpdateWineEndToEnd, AnUpdateRequestStillArrivingAtTheQuitStartsNothing) {
    test::ClientUnderTest client;
    const fs::path log = client.root() / "powershell.log";
    const fs::path exe = client.data_folder() / "TarnevoCafe.exe";
    const std::string old_program = install_client(client, exe, log);
    test::FakeService service;
    service.offer_release(WINE_RELEASE_VERSION, old_program + "\nrelease " + host::uuid_v4_hex() + "\n");

    ASSERT_TRUE(client.start());
    const auto login = sign_in(client, service);
    ASSERT_EQ(login.result(), http::status::ok) << login.body();

    const auto reply = test::post_with_last_byte_held(client, "/local/update", "{}", [&] {
        EXPECT_EQ(client.call(http::verb::post, "/local/quit").result(), http::status::ok);
    });
    ASSERT_TRUE(reply) << "the update was never answered";
    EXPECT_EQ(reply->body(), R"({"error":"The update was cancelled: the client is shutting down."})");
    EXPECT_EQ(client.process().wait(WINE_UPDATE_PATIENCE), 0) << "the client ran on after the quit";
    for (const auto& request : service.requests()) EXPECT_NE(request.target, "/api/cafe/release");
    EXPECT_EQ(test::read_file(exe), old_program);
    expect_no_swap_script(log);
}

}  // namespace
}  // namespace tarnevo

#endif
