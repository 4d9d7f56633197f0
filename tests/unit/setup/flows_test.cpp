// The install and uninstall flows against real files in a temporary folder,
// the real uninstall entry (the registry under Wine, its key file here, kept
// in the test's own folder) and recorded dialogs, launches and scripts.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>

#include "base/powershell.hpp"
#include "base/text.hpp"
#include "host/autostart.hpp"
#include "host/os_error.hpp"
#include "host/paths.hpp"
#include "setup/setup.hpp"
#include "state/config.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"

namespace tarnevo::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CLIENT_BYTES = "the client program";
constexpr std::string_view SETUP_BYTES = "the installer program itself";

class RecordingHost : public SetupHost {
public:
    explicit RecordingHost(const fs::path& root) : SetupHost(CLIENT_BYTES), root_(root) {
        self_ = root / "downloads" / "TarnevoCafeSetup.exe";
        fs::create_directories(self_.parent_path());
        std::ofstream(self_, std::ios::binary) << SETUP_BYTES;
    }

    tarnevo::Result<fs::path> install_dir() override {
        if (real_install_dir) return SetupHost::install_dir();
        return root_ / "local" / "TarnevoCafe";
    }
    std::optional<fs::path> start_menu_dir() override { return root_ / "menu" / "Tarnevo Cafe Client"; }
    std::optional<fs::path> desktop_shortcut_path() override {
        return root_ / "desktop" / "Tarnevo Cafe Client.lnk";
    }
    std::optional<std::string> computer_name() override { return computer; }
    tarnevo::Result<fs::path> current_exe() override {
        if (exe_failure) return tarnevo::fail(*exe_failure);
        return self_;
    }
    std::string new_master_id() override { return "pc-0123abcd"; }

    bool confirm(std::string_view caption, std::string_view text) override {
        events.push_back("confirm " + std::string(caption));
        confirm_texts.emplace_back(text);
        return answer;
    }
    void message_box(std::string_view caption, std::string_view text, bool error) override {
        events.push_back(std::string(error ? "error box " : "box ") + std::string(caption) + ": " +
                         std::string(text));
    }
    void write_error_line(std::string_view line) override { events.push_back("stderr " + std::string(line)); }
    void stop_client() override { events.push_back("stop client"); }
    tarnevo::Status set_uninstall_value(host::UninstallKey& key, const host::RegistryValue& value) override {
        if (value.name == failing_value) return tarnevo::fail("RegSetValueExW(" + value.name + ") failed: 5");
        written_values.push_back(value);
        return SetupHost::set_uninstall_value(key, value);
    }
    void write_autostart(const fs::path& client_exe) override {
        events.push_back("autostart " + host::path_to_utf8(client_exe));
    }
    void remove_autostart() override { events.push_back("remove autostart"); }
    void create_shortcut(const fs::path& link, const fs::path& target, std::string_view arguments,
                         std::string_view description) override {
        events.push_back("shortcut " + host::path_to_utf8(link) + " -> " + host::path_to_utf8(target) + " [" +
                         std::string(arguments) + "] " + std::string(description));
    }
    void launch_client(const fs::path& client_exe, const std::vector<std::string>& args) override {
        std::string line = "launch " + host::path_to_utf8(client_exe);
        for (const auto& arg : args) line += " " + arg;
        events.push_back(line);
    }
    void start_self_removal(const host::HiddenScript& script) override {
        events.push_back("start removal");
        removal_scripts.push_back(script);
    }

    bool has_event_starting(std::string_view prefix) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& e) { return e.starts_with(prefix); });
    }

    std::optional<std::string> computer;
    std::optional<std::string> exe_failure;
    std::string failing_value;
    bool answer = true;
    bool real_install_dir = false;
    std::vector<std::string> events;
    std::vector<host::RegistryValue> written_values;
    std::vector<std::string> confirm_texts;
    std::vector<host::HiddenScript> removal_scripts;

private:
    fs::path root_;
    fs::path self_;
};

// The uninstall entry and the credential key land in the test's own folders.
class SetupFlows : public ::testing::Test {
protected:
    SetupFlows()
        : config_home_("XDG_CONFIG_HOME", (temp_.path() / "config").string()),
          tmp_("TMPDIR", (temp_.path() / "tmp").string()),
          tmp_windows_("TMP", (temp_.path() / "tmp").string()),
          temp_windows_("TEMP", (temp_.path() / "tmp").string()),
          host_(temp_.path()) {
        fs::create_directories(temp_.path() / "tmp");
        host::delete_uninstall_key();
    }
    ~SetupFlows() override { host::delete_uninstall_key(); }

    int run(const std::vector<std::string>& args) { return run_setup(args, host_); }
    fs::path dir() { return host_.install_dir().value(); }

    test::TempDir temp_;
    test::ScopedEnv config_home_;
    test::ScopedEnv tmp_;
    test::ScopedEnv tmp_windows_;
    test::ScopedEnv temp_windows_;
    RecordingHost host_;
};

// The registry lists values in an order of its own (Wine's by name), so what
// it holds is compared by name and the order is checked as written.
std::optional<std::vector<host::RegistryValue>> by_name(
    std::optional<std::vector<host::RegistryValue>> values) {
    if (values) {
        std::sort(values->begin(), values->end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    return values;
}

std::string with_token(std::string_view json, std::string_view token) {
    std::string text(json);
    const std::string key = "\"auth_token\": \"";
    const auto start = text.find(key) + key.size();
    text.replace(start, text.find('"', start) - start, token);
    return text;
}

TEST_F(SetupFlows, QuietInstallWritesTheProgramsTheConfigurationTheEntryAndTheShortcuts) {
    host_.computer = "ignored-when-desk-is-given";
    ASSERT_EQ(run({"--quiet", "--key", "  tarnevo_sk_live_1 ", "--cafe", "Café Ünïon 9!", "--desk", "desk 7",
                   "--api-url", "http://127.0.0.1:9///", "--autostart", "--no-launch"}),
              0);

    EXPECT_EQ(test::read_file(dir() / "TarnevoCafe.exe"), CLIENT_BYTES);
    EXPECT_EQ(test::read_file(dir() / "Uninstall.exe"), SETUP_BYTES);
    EXPECT_TRUE(fs::exists(dir() / INSTALL_MARKER_FILE_NAME));

    const std::string config = test::read_file(dir() / "config.json");
    EXPECT_EQ(with_token(config, "T"),
              "{\n"
              "  \"api_url\": \"http://127.0.0.1:9\",\n"
              "  \"auth_mode\": \"api_key\",\n"
              "  \"auth_token\": \"T\",\n"
              "  \"blender_path\": \"\",\n"
              "  \"cafe_id\": \"Cafnon9\",\n"
              "  \"ceiling_w\": 350,\n"
              "  \"dedicated_mode\": false,\n"
              "  \"desk_id\": \"desk7\",\n"
              "  \"email\": \"Fleet Paired\",\n"
              "  \"idle_fallback_enabled\": true,\n"
              "  \"idle_threshold_secs\": 180,\n"
              "  \"master_id\": \"pc-0123abcd\"\n"
              "}");
    EXPECT_EQ(config.find("tarnevo_sk_live_1"), std::string::npos) << "the key is stored in the clear";
    // The client reads what the installer wrote, the key in particular.
    const auto loaded = read_config_file(dir() / "config.json");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->auth_token, "tarnevo_sk_live_1");
    EXPECT_EQ(loaded->cafe_id, "Cafnon9");
    EXPECT_EQ(loaded->desk_id, "desk7");

    const std::uint32_t size = (CLIENT_BYTES.size() + SETUP_BYTES.size()) >> 10;
    const auto values = uninstall_values(dir(), std::max<std::uint32_t>(size, 1));
    EXPECT_EQ(host_.written_values, values);
    EXPECT_EQ(by_name(host::read_uninstall_key()), by_name(values));

    const std::string client = host::path_to_utf8(dir() / "TarnevoCafe.exe");
    const std::string uninstaller = host::path_to_utf8(dir() / "Uninstall.exe");
    const std::string menu = host::path_to_utf8(temp_.path() / "menu" / "Tarnevo Cafe Client");
    const std::vector<std::string> expected = {
        "stop client",
        "autostart " + client,
        "shortcut " + host::path_to_utf8(temp_.path() / "desktop" / "Tarnevo Cafe Client.lnk") + " -> " +
            client + " [] Tarnevo Cafe Client — 8K GPU Render Desk",
        "shortcut " + host::path_to_utf8(fs::path(menu) / host::shortcut_file_name("Tarnevo Cafe Client")) +
            " -> " + client + " [] Launch Tarnevo Cafe Client",
        "shortcut " +
            host::path_to_utf8(fs::path(menu) / host::shortcut_file_name("Uninstall Tarnevo Cafe Client")) +
            " -> " + uninstaller + " [--uninstall] Uninstall Tarnevo Cafe Client",
    };
    EXPECT_EQ(host_.events, expected);
}

TEST_F(SetupFlows, TheDeskIdComesFromDeskThenTheComputerNameThenTheDefault) {
    struct Case {
        std::vector<std::string> desk_args;
        std::optional<std::string> computer;
        std::string desk_id;
    };
    const Case cases[] = {
        {{"--desk", ""}, "BOX-9", "DESK-01"}, {{"--desk", "!!"}, "BOX-9", "DESK-01"},
        {{}, "Box 9 (front)", "Box9front"},   {{}, std::nullopt, "DESK-01"},
        {{"--desk"}, "BOX-9", "BOX-9"},
    };
    for (const auto& c : cases) {
        host_.computer = c.computer;
        std::vector<std::string> args = {"/S", "--no-launch", "--key", "k"};
        args.insert(args.end(), c.desk_args.begin(), c.desk_args.end());
        ASSERT_EQ(run(args), 0);
        const auto loaded = read_config_file(dir() / "config.json");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->desk_id, c.desk_id) << c.desk_args.size();
    }
}

TEST_F(SetupFlows, TheClientStartsMinimizedOnlyWhenQuietWithAKey) {
    const std::string launch = "launch " + host::path_to_utf8(dir() / "TarnevoCafe.exe");
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> launched;
    };
    const Case cases[] = {
        {{"-q", "--key", "k"}, launch + " --minimized"},
        {{"-q"}, launch},
        {{"--key", "k"}, launch},
        {{"-q", "--key", " \t "}, launch},
        {{"-q", "--key"}, launch},
        {{"-q", "--key", "k", "--no-launch"}, std::nullopt},
    };
    for (const auto& c : cases) {
        host_.events.clear();
        ASSERT_EQ(run(c.args), 0);
        std::vector<std::string> launches;
        std::copy_if(host_.events.begin(), host_.events.end(), std::back_inserter(launches),
                     [](const auto& e) { return e.starts_with("launch "); });
        EXPECT_EQ(launches, c.launched ? std::vector<std::string>{*c.launched} : std::vector<std::string>{})
            << c.args.size();
    }
}

TEST_F(SetupFlows, AKeyThatIsBlankOrMissingLeavesTheStoredConfigurationAlone) {
    fs::create_directories(dir());
    std::ofstream(dir() / "config.json", std::ios::binary) << "the client's own";
    for (const auto& args : {std::vector<std::string>{"-q", "--key", "   "}, std::vector<std::string>{"-q"},
                             std::vector<std::string>{"-q", "--key"}}) {
        host_.events.clear();
        ASSERT_EQ(run(args), 0);
        EXPECT_EQ(test::read_file(dir() / "config.json"), "the client's own");
        EXPECT_FALSE(host_.has_event_starting("autostart")) << "autostart without key or --autostart";
    }
}

TEST_F(SetupFlows, HugeAndInvalidValuesStillGiveAConfigurationTheClientReads) {
    const std::string huge(1 << 20, 'x');
    ASSERT_EQ(run({"-q", "--no-launch", "--key", "k\xFF" + huge, "--cafe", huge + "'", "--desk", "\xC0\x80",
                   "--api-url", "http://h/\xFF'" + huge}),
              0);
    const auto loaded = read_config_file(dir() / "config.json");
    ASSERT_TRUE(loaded) << "the client would fall back to its defaults and lose the key";
    EXPECT_EQ(loaded->auth_token, "k\uFFFD" + huge);
    EXPECT_EQ(loaded->cafe_id, std::string(32, 'x'));
    EXPECT_EQ(loaded->desk_id, "DESK-01");
    EXPECT_EQ(loaded->api_url, "http://h/\uFFFD'" + huge);
}

TEST_F(SetupFlows, ARegistryFailureEndsTheFlowAfterTheValuesBeforeIt) {
    host_.failing_value = "Publisher";
    ASSERT_EQ(run({"--quiet", "--key", "k", "--autostart"}), 1);
    const std::vector<host::RegistryValue> written = {{"DisplayName", std::string("Tarnevo Cafe Client")},
                                                      {"DisplayVersion", std::string(APP_VERSION)}};
    EXPECT_EQ(host_.written_values, written);
    EXPECT_EQ(by_name(host::read_uninstall_key()), by_name(written));
    EXPECT_EQ(host_.events.back(), "stderr TarnevoCafeSetup: RegSetValueExW(Publisher) failed: 5\n");
    EXPECT_FALSE(host_.has_event_starting("autostart"));
    EXPECT_FALSE(host_.has_event_starting("shortcut"));
    EXPECT_FALSE(host_.has_event_starting("launch"));

    // Not quiet, the same failure is a dialog.
    host_.events.clear();
    ASSERT_EQ(run({"--key", "k"}), 1);
    EXPECT_EQ(host_.events.back(),
              "error box Tarnevo Cafe Client Setup Error: RegSetValueExW(Publisher) failed: 5");
}

TEST_F(SetupFlows, FatalFailuresNameWhatFailed) {
    // A file where the install folder, or its parent, should be.
    for (const fs::path& in_the_way : {temp_.path() / "local", dir()}) {
        fs::create_directories(in_the_way.parent_path());
        std::ofstream(in_the_way, std::ios::binary) << "in the way";
        host_.events.clear();
        ASSERT_EQ(run({"-q"}), 1);
        const std::string prefix =
            "stderr TarnevoCafeSetup: Could not create " + host::path_to_utf8(dir()) + ": ";
        EXPECT_TRUE(host_.events.back().starts_with(prefix)) << host_.events.back();
        EXPECT_TRUE(host_.events.back().ends_with(")\n")) << "an OS error text: " << host_.events.back();
        fs::remove_all(temp_.path() / "local");
    }

    host_.exe_failure = "no such module (os error 126)";
    host_.events.clear();
    ASSERT_EQ(run({"-q", "--key", "k"}), 1);
    EXPECT_EQ(host_.events.back(), "stderr TarnevoCafeSetup: current_exe: no such module (os error 126)\n");
    // It failed before it changed anything: not even the marker that would
    // keep a pending removal from taking the folder stays.
    EXPECT_TRUE(fs::is_empty(dir()));
}

// A failure before every file is in place leaves the installation there was
// (here a working one, with the client's own config.json) as it was, marker
// included; with a key, config.json that cannot be written is such a failure.
TEST_F(SetupFlows, AnInstallThatCannotWriteAFileChangesNothing) {
    ASSERT_EQ(run({"-q", "--key", "old key", "--no-launch"}), 0);
    std::ofstream(dir() / "TarnevoCafe.exe", std::ios::binary) << "the older client";
    const std::string config = test::read_file(dir() / "config.json");
    fs::remove(dir() / "config.json");
    fs::create_directories(dir() / "config.json" / "in the way");

    for (const bool quiet : {true, false}) {
        host_.events.clear();
        host_.written_values.clear();
        std::vector<std::string> args = {"--key", "new key", "--no-launch"};
        if (quiet) args.push_back("-q");
        ASSERT_EQ(run(args), 1);
        const std::string failure = "Could not write " + host::path_to_utf8(dir() / "config.json") + ": ";
        const std::string reported = host_.events.back();
        EXPECT_TRUE(reported.starts_with(quiet ? "stderr TarnevoCafeSetup: " + failure
                                               : "error box Tarnevo Cafe Client Setup Error: " + failure))
            << reported;
        EXPECT_TRUE(reported.ends_with(quiet ? ")\n" : ")")) << "an OS error text: " << reported;
        EXPECT_EQ(test::read_file(dir() / "TarnevoCafe.exe"), "the older client");
        EXPECT_EQ(test::read_file(dir() / "Uninstall.exe"), SETUP_BYTES);
        EXPECT_TRUE(fs::exists(dir() / INSTALL_MARKER_FILE_NAME));
        EXPECT_TRUE(host_.written_values.empty()) << "the uninstall entry was written";
        EXPECT_FALSE(host_.has_event_starting("shortcut"));
        EXPECT_FALSE(host_.has_event_starting("autostart"));
        // Nothing half-written either.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir()))
            names.push_back(host::path_to_utf8(entry.path().filename()));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"TarnevoCafe.exe", "Uninstall.exe", "config.json",
                                                   std::string(INSTALL_MARKER_FILE_NAME)}));
    }
    fs::remove_all(dir() / "config.json");
    ASSERT_EQ(run({"-q", "--key", "new key", "--no-launch"}), 0);
    EXPECT_EQ(test::read_file(dir() / "TarnevoCafe.exe"), CLIENT_BYTES);
    EXPECT_NE(test::read_file(dir() / "config.json"), config);
}

#ifdef _WIN32
// Without any absolute folder for it there is no install folder: the
// installer and the uninstaller stop before they change anything, rather
// than work in whatever folder they were started from.
TEST_F(SetupFlows, NoUsableDataFolderStopsBothFlows) {
    host_.real_install_dir = true;
    test::ScopedEnv local("LOCALAPPDATA", "relC"), tmp("TMP", "relC"), temp("TEMP", ""),
        profile("USERPROFILE", "relC\\profile");
    for (const auto& args :
         {std::vector<std::string>{"-q", "--key", "k"}, std::vector<std::string>{"/U", "/S"}}) {
        host_.events.clear();
        EXPECT_EQ(run(args), 1);
        EXPECT_EQ(host_.events, std::vector<std::string>{"stderr TarnevoCafeSetup: " +
                                                         std::string(host::DATA_DIR_MISSING) + "\n"});
    }
    host_.events.clear();
    EXPECT_EQ(run({"--key", "k"}), 1);
    EXPECT_EQ(host_.events, std::vector<std::string>{"error box Tarnevo Cafe Client Setup Error: " +
                                                     std::string(host::DATA_DIR_MISSING)});
    EXPECT_FALSE(fs::exists("relC"));
}

// A file the uninstaller cannot remove (held open by another program) is
// reported and fails the run, in place of the "Zero files" dialog; the
// removal script still tries the whole folder once the uninstaller has ended.
TEST_F(SetupFlows, AnUninstallThatCannotRemoveAFileFails) {
    ASSERT_EQ(run({"-q", "--key", "k", "--no-launch"}), 0);
    const fs::path config = dir() / "config.json";
    HANDLE held = ::CreateFileW(config.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string failure = "Could not remove " + host::path_to_utf8(config) + ": " +
                                host::os_error_text(ERROR_SHARING_VIOLATION);
    for (const bool quiet : {true, false}) {
        host_.events.clear();
        host_.removal_scripts.clear();
        ASSERT_EQ(run(quiet ? std::vector<std::string>{"/U", "/S"} : std::vector<std::string>{"/U"}), 1);
        const std::string reported = quiet ? "stderr TarnevoCafeSetup: " + failure + "\n"
                                           : "error box Tarnevo Cafe Client Setup Error: " + failure;
        EXPECT_EQ(std::vector<std::string>(host_.events.end() - 2, host_.events.end()),
                  (std::vector<std::string>{reported, "start removal"}));
        EXPECT_EQ(host_.removal_scripts.size(), 1u);
        EXPECT_TRUE(fs::exists(config));
    }
    ::CloseHandle(held);
}
#endif

TEST_F(SetupFlows, DecliningEitherQuestionChangesNothing) {
    host_.answer = false;
    EXPECT_EQ(run({"--key", "k"}), 0);
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(host_.events, std::vector<std::string>{"confirm Tarnevo Cafe Client Setup"});
    EXPECT_EQ(host_.confirm_texts.back(), install_confirmation_text(dir()));

    host_.answer = true;
    ASSERT_EQ(run({"-q", "--no-launch"}), 0);
    host_.answer = false;
    host_.events.clear();
    EXPECT_EQ(run({"--uninstall"}), 0);
    EXPECT_EQ(host_.events, std::vector<std::string>{"confirm Uninstall Tarnevo Cafe Client"});
    EXPECT_EQ(host_.confirm_texts.back(), uninstall_confirmation_text(dir()));
    EXPECT_TRUE(fs::exists(dir() / "TarnevoCafe.exe"));
    EXPECT_TRUE(host::read_uninstall_key());
    EXPECT_TRUE(host_.removal_scripts.empty());
}

TEST_F(SetupFlows, UninstallRemovesTheListAndHandsTheFolderToAScript) {
    ASSERT_EQ(run({"-q", "--key", "k", "--no-launch"}), 0);
    const fs::path menu = temp_.path() / "menu" / "Tarnevo Cafe Client";
    temp_.file(menu / "Tarnevo Cafe Client.lnk");
    temp_.file(temp_.path() / "desktop" / "Tarnevo Cafe Client.lnk");
    temp_.file(temp_.path() / "desktop" / "other.lnk");
    temp_.file(temp_.path() / "tmp" / "kelv-agent" / "x");
    for (const char* file :
         {"cache/ab/cd", "out/frame.png", "ui-profile/Default/prefs", "work/job/x", "notes.txt"}) {
        temp_.file(dir() / file);
    }

    host_.events.clear();
    ASSERT_EQ(run({"/U", "/S"}), 0);
    EXPECT_EQ(host_.events, (std::vector<std::string>{"stop client", "remove autostart", "start removal"}));
    EXPECT_FALSE(host::read_uninstall_key());
    // The marker goes too, so that the script knows the folder is still its
    // to remove; and so does the POSIX key that protected the stored key,
    // with the folder it shared with the uninstall entry.
    for (const fs::path& gone :
         {temp_.path() / "desktop" / "Tarnevo Cafe Client.lnk", menu, temp_.path() / "tmp" / "kelv-agent",
          dir() / "TarnevoCafe.exe", dir() / "config.json", dir() / "cache", dir() / "out",
          dir() / "ui-profile", dir() / INSTALL_MARKER_FILE_NAME, temp_.path() / "config" / "TarnevoCafe"}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    // What the list does not name waits for the script, which removes the folder.
    for (const fs::path& left : {temp_.path() / "desktop" / "other.lnk", dir() / "Uninstall.exe",
                                 dir() / "work", dir() / "notes.txt"}) {
        EXPECT_TRUE(fs::exists(left)) << left;
    }
    // It waits for this uninstaller to end.
    ASSERT_EQ(host_.removal_scripts.size(), 1u);
    const auto expected = self_removal_script(dir(), host::current_process_id());
    EXPECT_EQ(host_.removal_scripts[0].powershell, expected.powershell);
    EXPECT_EQ(host_.removal_scripts[0].sh_args, expected.sh_args);

    // Asked, the same run ends with its dialog; nothing installed is no
    // failure. The removal starts only once the dialog has closed: it waits
    // for an uninstaller that ends then, however long the dialog stayed.
    host_.events.clear();
    ASSERT_EQ(run({"--uninstall"}), 0);
    ASSERT_GE(host_.events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(host_.events.end() - 2, host_.events.end()),
              (std::vector<std::string>{"box Tarnevo Cafe Client Uninstalled: Tarnevo Cafe Client has been "
                                        "completely removed. Zero files or "
                                        "registry keys remain.",
                                        "start removal"}));
}

TEST(SetupText, TheSelfRemovalScriptWaitsForTheUninstallerAndSparesAReinstall) {
    const fs::path folder = host::path_from_utf8("C:\\Users\\O'Brien\u2019s\\AppData\\Local\\TarnevoCafe");
    const auto script = self_removal_script(folder, 4242);
    const std::string quoted = "C:\\Users\\O''Brien\u2019\u2019s\\AppData\\Local\\TarnevoCafe";
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(script.powershell,
              "Wait-Process -Id 4242 -Timeout 60 -ErrorAction SilentlyContinue; Remove-Item -LiteralPath '" +
                  quoted + separator +
                  "replaced' -Recurse -Force -ErrorAction SilentlyContinue; if (-not "
                  "(Test-Path -LiteralPath '" +
                  quoted + separator + "installed.marker')) { Remove-Item -LiteralPath '" + quoted +
                  "' -Recurse -Force -ErrorAction SilentlyContinue }");
    // The folder reaches sh as an argument, never as script text.
    EXPECT_EQ(script.sh.find("Brien"), std::string::npos);
    EXPECT_EQ(script.sh_args, (std::vector<std::string>{"4242", host::path_to_utf8(folder),
                                                        host::path_to_utf8(folder / INSTALL_MARKER_FILE_NAME),
                                                        host::path_to_utf8(folder / "replaced")}));
    EXPECT_EQ(base64_decode(powershell_encoded_command(script.powershell)), utf16le_bytes(script.powershell));
}

TEST(SetupText, EstimatedSizeIsBothFilesInKibAndAtLeastOne) {
    EXPECT_EQ(estimated_size_kib(3'020'288, std::nullopt), 2949u);
    EXPECT_EQ(estimated_size_kib(3'020'288, 3'486'208), 6354u);
    EXPECT_EQ(estimated_size_kib(100, 200), 1u);
}

TEST(SetupText, TheQuestionsNameTheFolderAndTheService) {
    const fs::path folder = host::path_from_utf8("/x/TarnevoCafe");
    EXPECT_EQ(
        install_confirmation_text(folder),
        "Install Tarnevo Cafe Client v" + std::string(APP_VERSION) +
            "?\n\n• Install folder: /x/TarnevoCafe\n• Includes automatic Windows Uninstaller (Settings → "
            "Apps)\n• Creates Start Menu & Desktop shortcuts\n• Anti-cheat safe: zero kernel drivers, zero "
            "process scanning, <5 ms eviction\n\nRequires an active internet connection to connect to "
            "https://tarnevo.studio.");
    EXPECT_EQ(uninstall_confirmation_text(folder),
              "Uninstall Tarnevo Cafe Client completely?\n\nThis will stop the client, remove all files in "
              "/x/TarnevoCafe, remove Start Menu & Desktop shortcuts, and delete all registry entries.");
}

}  // namespace
}  // namespace tarnevo::setup
