// The real installer and uninstaller on Linux: the installed client starts
// signed in from what the installer wrote, and both ways of uninstalling
// leave nothing behind. (Windows runs its own version of these under Wine.)
#ifndef _WIN32

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <thread>

#include "host/process.hpp"
#include "host/setup_host.hpp"
#include "setup/setup.hpp"
#include "support/child_process.hpp"
#include "support/client_under_test.hpp"
#include "support/files.hpp"
#include "support/process_watch.hpp"
#include "support/test_child.hpp"

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The installer sees the same user as the client: its folders all lie in the
// client's test folder, the home and the desktop too.
class InstalledDesk {
public:
    InstalledDesk() {
        env_ = client.env();
        env_["HOME"] = (client.root() / "home").string();
        env_["XDG_DATA_HOME"] = "";
        env_["XDG_DESKTOP_DIR"] = "";
        env_["TMPDIR"] = (client.root() / "tmp").string();
        env_["COMPUTERNAME"] = "";
        fs::create_directories(client.root() / "tmp");
        for (const auto& [name, value] : env_) client.set_env(name, value);
    }

    int run(const fs::path& program, const std::vector<std::string>& args) {
        test::ChildProcess setup(program.string(), args, env_);
        const auto status = setup.wait(120s);
        return status.value_or(-1);
    }

    fs::path home() const { return client.root() / "home"; }
    fs::path menu() const { return home() / ".local/share/applications/Tarnevo Cafe Client"; }
    fs::path desktop() const { return home() / "Desktop/Tarnevo Cafe Client.desktop"; }
    fs::path autostart() const { return client.root() / "config/autostart/TarnevoCafe.desktop"; }
    fs::path entry() const { return client.root() / "config/TarnevoCafe/uninstall-entry"; }
    // The uninstall entry's folder, where the credential stand-in keeps its key too.
    fs::path user_config() const { return client.root() / "config/TarnevoCafe"; }

    const std::map<std::string, std::string>& env() const { return env_; }

    // Everything the installation put anywhere is gone (the folder itself
    // goes last, once the uninstaller has ended).
    void expect_all_gone() {
        EXPECT_TRUE(test::wait_until([&] { return !fs::exists(client.data_folder()); }, 60s))
            << "the install folder stays";
        for (const auto& path : {menu(), desktop(), autostart(), user_config()})
            EXPECT_FALSE(fs::exists(path)) << path;
    }

    // Everything a quiet install with a key puts anywhere is there.
    void expect_installed() {
        const fs::path dir = client.data_folder();
        for (const auto& path : {dir / "TarnevoCafe.exe", dir / "Uninstall.exe", dir / "config.json", entry(),
                                 autostart(), desktop(), menu() / "Tarnevo Cafe Client.desktop",
                                 menu() / "Uninstall Tarnevo Cafe Client.desktop"}) {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
    }

    test::ClientUnderTest client;

private:
    std::map<std::string, std::string> env_;
};

TEST(InstallerEndToEnd, InstallsAClientThatStartsSignedInAndUninstallsByItsName) {
    InstalledDesk desk;
    const fs::path dir = desk.client.data_folder();
    ASSERT_EQ(desk.run(TARNEVO_SETUP_EXE,
                       {"--quiet", "--key", "tarnevo_sk_e2e", "--cafe", "Corner Cafe", "--desk", "desk-4",
                        "--api-url", "http://127.0.0.1:9/", "--autostart", "--no-launch"}),
              0);

    const fs::path built = fs::path(TARNEVO_SETUP_EXE).parent_path() / "embedded-client" / "TarnevoCafe.exe";
    EXPECT_EQ(test::read_file(dir / "TarnevoCafe.exe"), test::read_file(built)) << "not the stripped client";
    EXPECT_EQ(test::read_file(dir / "Uninstall.exe"), test::read_file(TARNEVO_SETUP_EXE));
    EXPECT_NE(test::read_file(desk.autostart())
                  .find("\nExec=\"" + (dir / "TarnevoCafe.exe").string() + "\" --minimized\n"),
              std::string::npos);
    for (const auto& path :
         {desk.menu() / "Tarnevo Cafe Client.desktop", desk.menu() / "Uninstall Tarnevo Cafe Client.desktop",
          desk.desktop(), desk.entry()}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }

    desk.client.set_program(dir / "TarnevoCafe.exe");
    ASSERT_TRUE(desk.client.start());
    test::expect_signed_in_as(desk.client, "CornerCafe", "desk-4");
    ASSERT_TRUE(desk.client.quit());

    // "/S" alone: the file name makes it the uninstaller.
    ASSERT_EQ(desk.run(dir / "Uninstall.exe", {"/S"}), 0);
    desk.expect_all_gone();
}

TEST(InstallerEndToEnd, TheClientsUninstallActionRemovesEverything) {
    InstalledDesk desk;
    const fs::path dir = desk.client.data_folder();
    ASSERT_EQ(desk.run(TARNEVO_SETUP_EXE, {"-q", "--key", "tarnevo_sk_e2e", "--no-launch"}), 0);
    desk.client.set_program(dir / "TarnevoCafe.exe");
    // The client starts the uninstaller as the shortcut does, asking first:
    // this answers its question.
    desk.client.set_env("TARNEVO_TEST_DIALOG_ANSWER", "yes");
    ASSERT_TRUE(desk.client.start());
    test::expect_signed_in_as(desk.client, "my-cafe", "DESK-01");

    // Here the uninstaller answers its question at once and stops the client,
    // which can be before the client's answer has left; a person takes longer.
    try {
        auto reply = desk.client.call(http::verb::post, "/local/uninstall");
        EXPECT_EQ(reply.result(), http::status::ok) << reply.body();
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(e.code() == boost::beast::http::error::end_of_stream ||
                    e.code() == boost::asio::error::connection_reset)
            << e.what();
    }
    EXPECT_TRUE(desk.client.process().wait(60s)) << "the client kept running";
    desk.expect_all_gone();
}

// An installation that comes before the uninstaller has ended keeps its
// folder: the uninstaller's delayed removal waits for it to end and then
// finds the installation's marker back. The uninstaller stands here as a
// process the test ends when it chooses; the removal is the script the
// uninstaller starts for it, run as the uninstaller runs it but where the
// test sees it end.
TEST(InstallerEndToEnd, AReinstallBeforeTheUninstallerHasEndedStaysInstalled) {
    // The removal already waiting during the reinstall, or starting only
    // after it (a slow start).
    for (const bool removal_first : {true, false}) {
        InstalledDesk desk;
        const fs::path dir = desk.client.data_folder();
        std::optional<test::ChildProcess> uninstaller;
        uninstaller.emplace(test::test_child_program().string(), std::vector<std::string>{"sleep", "600000"},
                            std::map<std::string, std::string>{});
        ASSERT_TRUE(uninstaller->started());
        const host::ScriptCall removal =
            host::hidden_script_call(setup::self_removal_script(dir, uninstaller->pid()));
        std::optional<test::ChildProcess> script;
        if (removal_first) script.emplace(removal.program, removal.args, desk.env());

        ASSERT_EQ(desk.run(TARNEVO_SETUP_EXE,
                           {"/S", "--key", "tarnevo_sk_again", "--desk", "desk-2", "--no-launch"}),
                  0);
        if (!removal_first) script.emplace(removal.program, removal.args, desk.env());
        uninstaller.reset();  // ends it
        ASSERT_EQ(script->wait(60s), 0) << "the removal never ended";

        desk.expect_installed();
        desk.client.set_program(dir / "TarnevoCafe.exe");
        ASSERT_TRUE(desk.client.start()) << removal_first;
        test::expect_signed_in_as(desk.client, "my-cafe", "desk-2");
        ASSERT_TRUE(desk.client.quit());
    }
}

}  // namespace
}  // namespace tarnevo

#endif
