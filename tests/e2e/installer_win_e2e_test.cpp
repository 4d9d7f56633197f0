// The real installer and uninstaller under Wine: a quiet install leaves the
// stripped client, the uninstaller, a protected configuration, the uninstall
// entry, the Run value and three shortcuts, and the installed client starts
// signed in from them; Uninstall.exe by its name, and the client's own
// uninstall action, remove all of it. The tests' stand-in PowerShell makes
// the shortcuts and does the self-removal, and records the scripts.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>

#include "base/text.hpp"
#include "base/version.hpp"
#include "host/autostart.hpp"
#include "host/crypto.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/setup_host.hpp"
#include "host/win/system_folder.hpp"
#include "json/parse.hpp"
#include "setup/setup.hpp"
#include "support/child_process.hpp"
#include "support/client_under_test.hpp"
#include "support/files.hpp"
#include "support/process_watch.hpp"
#include "support/stand_in_powershell.hpp"
#include "support/test_child.hpp"

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto INSTALLER_PATIENCE = 120s;  // upper bounds only
constexpr char UNINSTALL_KEY_NAME[] =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnevoCafe";
constexpr char RUN_KEY_NAME[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

fs::path beside_test_program(const char* name) {
    return host::current_exe_path()->parent_path() / name;
}

// A desk whose user folders (local and roaming data, profile, temporary
// folder) all lie in the client's test folder. Wine would set the first
// three afresh for a program started from the Unix side, so the installer
// gets them in a block of its own from a Windows parent.
class InstalledWinDesk {
public:
    InstalledWinDesk() {
        const fs::path root = client.root();
        fs::create_directories(root / "roaming");
        fs::create_directories(root / "profile" / "Desktop");
        fs::create_directories(root / "tmp");
        client.set_env("APPDATA", (root / "roaming").string());
        client.set_env("USERPROFILE", (root / "profile").string());
        client.set_env("TEMP", (root / "tmp").string());
        client.set_env("TMP", (root / "tmp").string());
        client.set_env(test::STAND_IN_POWERSHELL_LOG_ENV, log().string());
        installed_ = test::install_stand_in_powershell(beside_test_program(TARNEVO_STAND_IN_POWERSHELL_NAME));
    }

    bool ready() const { return installed_; }

    // Runs the installer (or the uninstaller) with the desk's variables and
    // returns its exit code; `took` receives the wall time.
    int run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds* took) {
        std::vector<std::string> launch;
        for (const auto& [name, value] : client.env()) launch.push_back(name + "=" + value);
        launch.push_back("--");
        launch.push_back(host::path_to_utf8(program));
        launch.insert(launch.end(), args.begin(), args.end());
        const auto start = std::chrono::steady_clock::now();
        test::ChildProcess launcher(host::path_to_utf8(beside_test_program(TARNEVO_ENV_LAUNCHER_NAME)),
                                    launch, {});
        const auto status = launcher.wait(INSTALLER_PATIENCE);
        if (took) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          start);
        }
        return status.value_or(-1);
    }

    fs::path dir() const { return client.data_folder(); }
    fs::path log() const { return client.root() / "powershell.log"; }
    fs::path desktop_link() const {
        return client.root() / "profile" / "Desktop" / "Tarnevo Cafe Client.lnk";
    }
    fs::path menu() const {
        return client.root() / "roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
               "Tarnevo Cafe Client";
    }
    // How many records the stand-in PowerShell has written: the client's
    // own probes run it too, so each program's scripts are those after a mark.
    std::size_t mark() const { return test::read_powershell_records(log()).size(); }
    std::vector<test::PowerShellRecord> records_since(std::size_t mark) const {
        auto records = test::read_powershell_records(log());
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(std::min(mark, records.size())));
        return records;
    }

    // Everything the installation put anywhere is gone; the folder itself
    // goes last, through the one script the uninstaller started after
    // `mark`, which waited for that uninstaller (whose id the test does not
    // know: the launcher started it).
    void expect_all_gone(std::size_t mark) {
        EXPECT_TRUE(test::wait_until([&] { return !fs::exists(dir()); }, INSTALLER_PATIENCE))
            << "the install folder stays";
        EXPECT_FALSE(fs::exists(desktop_link()));
        EXPECT_FALSE(fs::exists(menu()));
        EXPECT_EQ(host::read_uninstall_key(), std::nullopt) << "the uninstall entry stays";
        EXPECT_FALSE(host::autostart_value_exists()) << "the Run value stays";
        const auto records = records_since(mark);
        ASSERT_EQ(records.size(), 1u);
        std::smatch pid;
        ASSERT_TRUE(std::regex_search(records[0].text, pid, std::regex("^Wait-Process -Id (\\d+) ")))
            << records[0].text;
        EXPECT_EQ(records[0],
                  (test::PowerShellRecord{
                      "script", setup::self_removal_script(dir(), std::stoll(pid[1].str())).powershell}));
    }

    // Everything a quiet install with a key puts anywhere is there.
    void expect_installed() {
        for (const auto& path :
             {dir() / "TarnevoCafe.exe", dir() / "Uninstall.exe", dir() / "config.json", desktop_link(),
              menu() / "Tarnevo Cafe Client.lnk", menu() / "Uninstall Tarnevo Cafe Client.lnk"}) {
            EXPECT_TRUE(fs::exists(path)) << path.string();
        }
        EXPECT_TRUE(host::read_uninstall_key()) << "no uninstall entry";
        EXPECT_TRUE(host::autostart_value_exists()) << "no Run value";
    }

    test::ClientUnderTest client;

private:
    bool installed_ = false;
};

std::string seconds_text(std::chrono::milliseconds took) {
    return std::to_string(took.count() / 1000) + "." + std::to_string(took.count() % 1000 / 100) + " s";
}

// Name, type and data of each value `reg query` lists, in its order.
std::vector<std::string> reg_query(const std::vector<std::string>& args) {
    std::vector<std::string> query = {"query"};
    query.insert(query.end(), args.begin(), args.end());
    auto run = host::run_captured(host::win::system_program_path(L"reg.exe"), query, INSTALLER_PATIENCE);
    if (!run.ok()) {
        ADD_FAILURE() << "reg.exe: " << run.error();
        return {};
    }
    // "    NAME    TYPE    DATA"
    static const std::regex value_line(R"(^    (\S+)    (REG_\w+)    (.*?)\r?$)");
    std::vector<std::string> values;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, value_line))
            values.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return values;
}

// The script that makes one shortcut, as the stand-in records it.
test::PowerShellRecord shortcut_record(const fs::path& link, const fs::path& target,
                                       const std::string& arguments, const std::string& description) {
    const std::string t = host::path_to_utf8(target);
    return {"script", "$w=New-Object -ComObject WScript.Shell; $s=$w.CreateShortcut('" +
                          host::path_to_utf8(link) + "'); $s.TargetPath='" + t + "'; $s.Arguments='" +
                          arguments + "'; $s.WorkingDirectory='" + host::path_to_utf8(target.parent_path()) +
                          "'; $s.IconLocation='" + t + ",0'; $s.Description='" + description +
                          "'; $s.Save()"};
}

TEST(InstallerWineEndToEnd, QuietInstallLeavesEverythingAndUninstallExeRemovesItByItsName) {
    InstalledWinDesk desk;
    ASSERT_TRUE(desk.ready());
    const fs::path dir = desk.dir();
    const fs::path setup_exe = test::built_path(TARNEVO_SETUP_EXE);
    // Run from a downloads folder where someone has put programs named like
    // the system's: Windows searches a program's own folder first for a bare
    // name, so these run unless the system's are named by their full path.
    // The planted ones are the stand-in browser, which records its start.
    const fs::path downloads = desk.client.root() / "Downloads";
    fs::create_directories(downloads);
    fs::copy_file(setup_exe, downloads / "TarnevoCafeSetup.exe");
    for (const char* planted : {"powershell.exe", "taskkill.exe", "cmd.exe"}) {
        fs::copy_file(test::built_path(TARNEVO_FAKE_BROWSER_EXE), downloads / planted);
    }
    const fs::path planted_log = desk.client.root() / "browser.log";
    std::chrono::milliseconds install_time{}, uninstall_time{};
    ASSERT_EQ(desk.run(downloads / "TarnevoCafeSetup.exe",
                       {"--quiet", "--key", " tarnevo_sk_wine ", "--cafe", "Corner Cafe", "--desk", "desk-4",
                        "--api-url", "http://127.0.0.1:9///", "--autostart", "--no-launch"},
                       &install_time),
              0);

    EXPECT_FALSE(fs::exists(planted_log)) << "the installer ran a program planted beside it";

    // The stripped client of this build, and the installer itself.
    const fs::path client_exe = dir / "TarnevoCafe.exe";
    const fs::path uninstaller = dir / "Uninstall.exe";
    const std::string embedded =
        test::read_file(setup_exe.parent_path() / "embedded-client" / "TarnevoCafe.exe");
    ASSERT_FALSE(embedded.empty());
    EXPECT_TRUE(test::read_file(client_exe) == embedded) << "not the stripped client";
    EXPECT_TRUE(test::read_file(uninstaller) == test::read_file(setup_exe));

    // Twelve keys in byte order, pretty, no final line break; the key only in
    // the protected form, which this user can read back.
    static const std::regex layout(
        "\\{\n"
        "  \"api_url\": \"http://127\\.0\\.0\\.1:9\",\n"
        "  \"auth_mode\": \"api_key\",\n"
        "  \"auth_token\": \"enc:v1:([A-Za-z0-9+/=]+)\",\n"
        "  \"blender_path\": \"\",\n"
        "  \"cafe_id\": \"CornerCafe\",\n"
        "  \"ceiling_w\": 350,\n"
        "  \"dedicated_mode\": false,\n"
        "  \"desk_id\": \"desk-4\",\n"
        "  \"email\": \"Fleet Paired\",\n"
        "  \"idle_fallback_enabled\": true,\n"
        "  \"idle_threshold_secs\": 180,\n"
        "  \"master_id\": \"pc-[0-9a-f]{8}\"\n"
        "\\}");
    const std::string config = test::read_file(dir / "config.json");
    std::smatch token;
    ASSERT_TRUE(std::regex_match(config, token, layout)) << config;
    const auto sealed = base64_decode(token[1].str());
    ASSERT_TRUE(sealed);
    const auto plain = host::unprotect_secret(*sealed);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain.value(), "tarnevo_sk_wine");

    // Windows' own reg.exe lists the values (Wine by name, not as written).
    const std::string d = host::path_to_utf8(dir);
    const auto kib = (fs::file_size(client_exe) + fs::file_size(uninstaller)) >> 10;
    std::vector<std::string> expected_values = {
        "DisplayIcon REG_SZ " + d + "\\TarnevoCafe.exe",
        "DisplayName REG_SZ Tarnevo Cafe Client",
        "DisplayVersion REG_SZ " + std::string(CLIENT_VERSION),
        "EstimatedSize REG_DWORD 0x" +
            [&] {
                std::ostringstream hex;
                hex << std::hex << kib;
                return hex.str();
            }(),
        "InstallLocation REG_SZ " + d,
        "NoModify REG_DWORD 0x1",
        "NoRepair REG_DWORD 0x1",
        "Publisher REG_SZ tarnevo studio",
        "QuietUninstallString REG_SZ \"" + d + "\\Uninstall.exe\" --uninstall --quiet",
        "URLInfoAbout REG_SZ https://tarnevo.studio",
        "UninstallString REG_SZ \"" + d + "\\Uninstall.exe\" --uninstall",
    };
    auto listed = reg_query({UNINSTALL_KEY_NAME});
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected_values);
    EXPECT_EQ(reg_query({RUN_KEY_NAME, "/v", "TarnevoCafe"}),
              std::vector<std::string>{"TarnevoCafe REG_SZ \"" + d + "\\TarnevoCafe.exe\" --minimized"});

    // The three shortcuts, each through one script.
    EXPECT_EQ(desk.records_since(0),
              (std::vector<test::PowerShellRecord>{
                  shortcut_record(desk.desktop_link(), client_exe, "",
                                  "Tarnevo Cafe Client \u2014 8K GPU Render Desk"),
                  shortcut_record(desk.menu() / "Tarnevo Cafe Client.lnk", client_exe, "",
                                  "Launch Tarnevo Cafe Client"),
                  shortcut_record(desk.menu() / "Uninstall Tarnevo Cafe Client.lnk", uninstaller,
                                  "--uninstall", "Uninstall Tarnevo Cafe Client"),
              }));
    for (const auto& link : {desk.desktop_link(), desk.menu() / "Tarnevo Cafe Client.lnk",
                             desk.menu() / "Uninstall Tarnevo Cafe Client.lnk"}) {
        EXPECT_TRUE(fs::is_regular_file(link)) << link.string();
    }

    // The installed client reads what the installer wrote.
    desk.client.set_program(client_exe);
    ASSERT_TRUE(desk.client.start());
    test::expect_signed_in_as(desk.client, "CornerCafe", "desk-4");
    ASSERT_TRUE(desk.client.quit());

    // "/S" alone: the file name makes it the uninstaller.
    const std::size_t before_uninstall = desk.mark();
    ASSERT_EQ(desk.run(uninstaller, {"/S"}, &uninstall_time), 0);
    const auto started_removal = std::chrono::steady_clock::now();
    desk.expect_all_gone(before_uninstall);
    const auto removal_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_removal);
    std::cout << "[ measured ] under Wine: install " << seconds_text(install_time) << ", Uninstall.exe /S "
              << seconds_text(uninstall_time) << " until it ended, the folder gone "
              << seconds_text(removal_time) << " later; TarnevoCafe.exe " << embedded.size()
              << " bytes, TarnevoCafeSetup.exe " << fs::file_size(setup_exe) << " bytes\n";
}

TEST(InstallerWineEndToEnd, TheClientsUninstallActionRemovesEverything) {
    InstalledWinDesk desk;
    ASSERT_TRUE(desk.ready());
    // Without --desk the computer's name, cleaned, names the desk.
    desk.client.set_env("COMPUTERNAME", "Wine Desk 7");
    ASSERT_EQ(desk.run(test::built_path(TARNEVO_SETUP_EXE), {"-q", "--key", "tarnevo_sk_wine", "--no-launch"},
                       nullptr),
              0);
    ASSERT_TRUE(fs::exists(desk.desktop_link()));
    ASSERT_TRUE(host::read_uninstall_key());
    desk.client.set_program(desk.dir() / "TarnevoCafe.exe");
    // The client starts the uninstaller as the shortcut does, asking first:
    // this answers its question.
    desk.client.set_env("TARNEVO_TEST_DIALOG_ANSWER", "yes");
    ASSERT_TRUE(desk.client.start());
    test::expect_signed_in_as(desk.client, "my-cafe", "WineDesk7");

    const std::size_t before_uninstall = desk.mark();
    auto reply = desk.client.call(http::verb::post, "/local/uninstall");
    EXPECT_EQ(reply.result(), http::status::ok) << reply.body();
    EXPECT_TRUE(desk.client.process().wait(INSTALLER_PATIENCE)) << "the client kept running";
    desk.expect_all_gone(before_uninstall);
}

// An installation that comes before the uninstaller has ended (its last
// dialog still open) completes and keeps its folder: Uninstall.exe, which
// Windows will not replace while it runs, is moved aside, and the
// uninstaller's delayed removal waits for it to end, finds the
// installation's marker back and removes only what was moved aside. The
// uninstaller stands here as a process running from the folder's
// Uninstall.exe, which the test ends when it chooses; the removal is the
// script the uninstaller starts for it, run by the stand-in PowerShell as
// the uninstaller runs it but where the test sees it end.
TEST(InstallerWineEndToEnd, AReinstallBeforeTheUninstallerHasEndedStaysInstalled) {
    // The removal already waiting during the reinstall, or starting only
    // after it (PowerShell can be slow to start).
    for (const bool removal_first : {true, false}) {
        InstalledWinDesk desk;
        ASSERT_TRUE(desk.ready());
        fs::create_directories(desk.dir());
        fs::copy_file(test::test_child_program(), desk.dir() / "Uninstall.exe");
        std::optional<test::ChildProcess> uninstaller;
        uninstaller.emplace(host::path_to_utf8(desk.dir() / "Uninstall.exe"),
                            std::vector<std::string>{"sleep", "600000"},
                            std::map<std::string, std::string>{});
        ASSERT_TRUE(uninstaller->started());
        const host::ScriptCall removal =
            host::hidden_script_call(setup::self_removal_script(desk.dir(), uninstaller->pid()));
        std::optional<test::ChildProcess> script;
        if (removal_first) script.emplace(removal.program, removal.args, desk.client.env());

        ASSERT_EQ(desk.run(test::built_path(TARNEVO_SETUP_EXE),
                           {"/S", "--key", "tarnevo_sk_again", "--desk", "desk-2", "--no-launch"}, nullptr),
                  0);
        // The running one was moved aside, not replaced.
        ASSERT_TRUE(fs::is_directory(desk.dir() / "replaced"));
        EXPECT_EQ(std::distance(fs::directory_iterator(desk.dir() / "replaced"), fs::directory_iterator()),
                  1);
        if (!removal_first) script.emplace(removal.program, removal.args, desk.client.env());
        uninstaller.reset();  // ends it
        ASSERT_EQ(script->wait(INSTALLER_PATIENCE), 0) << "the removal never ended";
        EXPECT_TRUE(test::powershell_records_of_kind(desk.records_since(0), "unsupported").empty());

        desk.expect_installed();
        EXPECT_TRUE(test::read_file(desk.dir() / "Uninstall.exe") ==
                    test::read_file(test::built_path(TARNEVO_SETUP_EXE)));
        EXPECT_FALSE(fs::exists(desk.dir() / "replaced")) << "a program moved aside stays";
        desk.client.set_program(desk.dir() / "TarnevoCafe.exe");
        ASSERT_TRUE(desk.client.start()) << removal_first;
        test::expect_signed_in_as(desk.client, "my-cafe", "desk-2");
        ASSERT_TRUE(desk.client.quit());
    }
}

}  // namespace
}  // namespace tarnevo

#endif
