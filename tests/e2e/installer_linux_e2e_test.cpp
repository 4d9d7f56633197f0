// The real installer and uninstaller on Linux: the installed client starts
// signed in from what the installer wrote, and both ways of uninstalling
// leave nothing behind. (Windows runs its own version of these under Wine.)
#ifndef _WIN32

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <fstream>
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

    // Runs `program` from a shell that first runs `prepare` (the program and
    // its arguments are "$@" there, its standard error goes to stderr_file()).
    int run_after(const std::string& prepare, const fs::path& program, const std::vector<std::string>& args) {
        std::vector<std::string> shell = {"-c", prepare + "\nexec \"$@\" 2>\"$STDERR_FILE\"", "sh",
                                          program.string()};
        shell.insert(shell.end(), args.begin(), args.end());
        auto env = env_;
        env["STDERR_FILE"] = stderr_file().string();
        test::ChildProcess setup("/bin/sh", shell, env);
        return setup.wait(120s).value_or(-1);
    }
    fs::path stderr_file() const { return client.root() / "setup-stderr.txt"; }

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

// Options the client could not use: the installer says so on one line and
// exits 1 before it writes anything, over an installation too.
TEST(InstallerEndToEnd, AnInstallWithOptionsTheClientCouldNotUseWritesNothing) {
    InstalledDesk desk;
    const fs::path dir = desk.client.data_folder();
    const std::string bad_url =
        "TarnevoCafeSetup: Invalid --api-url: an http or https address without user name, query or fragment "
        "is required\n";
    const std::string bad_key = "TarnevoCafeSetup: Invalid --key: the key contains control characters\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--key", "tarnevo_sk_new", "--api-url", "javascript:alert(1)"}, bad_url},
        {{"--key", "tarnevo_sk_new", "--api-url", "file:///C:/"}, bad_url},
        {{"--key", "tarnevo_sk_new", "--api-url", "ftp://127.0.0.1:9/"}, bad_url},
        {{"--key", "tarnevo_sk_new", "--api-url", "http://127.0.0.1:9/\r\nX-Injected: 1"}, bad_url},
        {{"--key", "tarnevo_sk_new\r\nX-Injected: 1"}, bad_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--quiet", "--no-launch"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(desk.run_after(":", TARNEVO_SETUP_EXE, args), 1);
        EXPECT_EQ(test::read_file(desk.stderr_file()), c.err);
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_FALSE(fs::exists(desk.entry()));
    }

    ASSERT_EQ(desk.run(TARNEVO_SETUP_EXE, {"--quiet", "--key", "tarnevo_sk_e2e", "--no-launch"}), 0);
    const std::string config = test::read_file(dir / "config.json");
    for (const Case& c : cases) {
        SCOPED_TRACE("over an installation: " + c.args.back());
        std::vector<std::string> args = {"--quiet", "--no-launch"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(desk.run_after(":", TARNEVO_SETUP_EXE, args), 1);
        EXPECT_EQ(test::read_file(desk.stderr_file()), c.err);
        EXPECT_EQ(test::read_file(dir / "config.json"), config);
    }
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
// process running from the folder's Uninstall.exe, which the test ends when
// it chooses; the removal is the script the uninstaller starts for it, run
// as the uninstaller runs it but where the test sees it end.
TEST(InstallerEndToEnd, AReinstallBeforeTheUninstallerHasEndedStaysInstalled) {
    // The removal already waiting during the reinstall, or starting only
    // after it (a slow start).
    for (const bool removal_first : {true, false}) {
        InstalledDesk desk;
        const fs::path dir = desk.client.data_folder();
        fs::create_directories(dir);
        fs::copy_file(test::test_child_program(), dir / "Uninstall.exe");
        std::optional<test::ChildProcess> uninstaller;
        uninstaller.emplace((dir / "Uninstall.exe").string(), std::vector<std::string>{"sleep", "600000"},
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
        EXPECT_TRUE(test::read_file(dir / "Uninstall.exe") == test::read_file(TARNEVO_SETUP_EXE));
        EXPECT_FALSE(fs::exists(dir / "replaced")) << "a program moved aside stays";
        desk.client.set_program(dir / "TarnevoCafe.exe");
        ASSERT_TRUE(desk.client.start()) << removal_first;
        test::expect_signed_in_as(desk.client, "my-cafe", "desk-2");
        ASSERT_TRUE(desk.client.quit());
    }
}

// A disk that fills up while the installer writes (here: a file size limit
// far below the programs' size, which fails a write as a full disk does)
// leaves the installation as it was: an older one working, or none.
TEST(InstallerEndToEnd, AnInstallThatRunsOutOfDiskChangesNothing) {
    // The shell's limit is in blocks of 512 bytes; the installer gets no
    // signal for a write past it, only the failure.
    const std::string limited = "trap '' XFSZ\nulimit -f 64";
    for (const bool older_installed : {true, false}) {
        InstalledDesk desk;
        const fs::path dir = desk.client.data_folder();
        if (older_installed) {
            ASSERT_EQ(desk.run(TARNEVO_SETUP_EXE, {"-q", "--key", "old", "--no-launch"}), 0);
            std::ofstream(dir / "TarnevoCafe.exe", std::ios::binary) << "the older, smaller client";
            std::ofstream(dir / "Uninstall.exe", std::ios::binary) << "the older, smaller uninstaller";
        }
        const auto before = older_installed ? test::names_in(dir) : std::vector<std::string>{};
        const std::string config = older_installed ? test::read_file(dir / "config.json") : "";

        ASSERT_EQ(desk.run_after(limited, TARNEVO_SETUP_EXE, {"-q", "--key", "new", "--no-launch"}), 1)
            << older_installed;
        EXPECT_EQ(test::read_file(desk.stderr_file()), "TarnevoCafeSetup: Could not write " +
                                                           (dir / "TarnevoCafe.exe").string() +
                                                           ": File too large (os error 27)\n");
        if (older_installed) {
            EXPECT_EQ(test::names_in(dir), before);
            EXPECT_TRUE(test::read_file(dir / "TarnevoCafe.exe") == "the older, smaller client");
            EXPECT_TRUE(test::read_file(dir / "Uninstall.exe") == "the older, smaller uninstaller");
            EXPECT_EQ(test::read_file(dir / "config.json"), config);
        } else {
            EXPECT_EQ(test::names_in(dir), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(desk.entry()));
        }
    }
}

// An uninstaller that cannot remove the installation's files (a read-only
// folder, here mounted so for the uninstaller alone) says so and fails,
// instead of reporting a clean removal.
TEST(InstallerEndToEnd, AnUninstallThatCannotRemoveTheFilesFails) {
    InstalledDesk desk;
    const fs::path dir = desk.client.data_folder();
    ASSERT_EQ(desk.run(TARNEVO_SETUP_EXE, {"-q", "--key", "tarnevo_sk_e2e", "--no-launch"}), 0);
    const std::string read_only =
        "unshare --mount --propagation private -- sh -c 'mount --bind -o ro \"$0\" "
        "\"$0\" && exec \"$@\" 2>\"$STDERR_FILE\"' \"" +
        dir.string() + "\" \"$@\"\nexit $?";
    ASSERT_EQ(desk.run_after(read_only, dir / "Uninstall.exe", {"/S"}), 1);
    EXPECT_EQ(test::read_file(desk.stderr_file()), "TarnevoCafeSetup: Could not remove " +
                                                       (dir / "TarnevoCafe.exe").string() +
                                                       ": Read-only file system (os error 30)\n");
    for (const char* name : {"TarnevoCafe.exe", "Uninstall.exe", "config.json"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

}  // namespace
}  // namespace tarnevo

#endif
