// Where the installer puts what it puts outside the install folder.
#include <gtest/gtest.h>

#include "host/setup_host.hpp"
#include "support/host_test_env.hpp"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include "host/paths.hpp"
#include "host/process.hpp"
#include "support/child_process.hpp"
#include "support/process_watch.hpp"
#endif

namespace tarnevo::host {
namespace {

namespace fs = std::filesystem;

// An empty or relative variable must not turn into a place relative to the
// folder the installer happens to run from; the uninstaller would look for
// it wherever it runs.
TEST(SetupPlaces, EmptyUnsetOrRelativeVariablesGiveNoShortcutPlace) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>(), std::optional<std::string>("Users"),
          std::optional<std::string>(".")}) {
        test::ScopedEnv app_data("APPDATA", value), profile("USERPROFILE", value), home("HOME", value),
            data_home("XDG_DATA_HOME", value), desktop("XDG_DESKTOP_DIR", value);
        EXPECT_EQ(start_menu_dir(), std::nullopt);
        EXPECT_EQ(desktop_shortcut_path(), std::nullopt);
    }
}

#ifndef _WIN32
TEST(SetupPlaces, TheStandInsUseTheUsersFolders) {
    test::ScopedEnv home("HOME", "/home/ann"), data_home("XDG_DATA_HOME", std::nullopt),
        desktop("XDG_DESKTOP_DIR", std::nullopt);
    EXPECT_EQ(start_menu_dir(), fs::path("/home/ann/.local/share/applications/Tarnevo Cafe Client"));
    EXPECT_EQ(desktop_shortcut_path(), fs::path("/home/ann/Desktop/Tarnevo Cafe Client.desktop"));
    test::ScopedEnv data_home2("XDG_DATA_HOME", "/d"), desktop2("XDG_DESKTOP_DIR", "/desk");
    EXPECT_EQ(start_menu_dir(), fs::path("/d/applications/Tarnevo Cafe Client"));
    EXPECT_EQ(desktop_shortcut_path(), fs::path("/desk/Tarnevo Cafe Client.desktop"));
}

TEST(SetupPlaces, TheEntryKeepsEveryValueAsWrittenInTheOrderWritten) {
    test::TempDir temp;
    test::ScopedEnv config("XDG_CONFIG_HOME", temp.path().string());
    delete_uninstall_key();
    EXPECT_EQ(read_uninstall_key(), std::nullopt);
    auto key = UninstallKey::create();
    ASSERT_TRUE(key) << key.error();
    const std::vector<RegistryValue> values = {
        {"Text", std::string("a \\ b\nc=d \"e\"")},
        {"Number", std::uint32_t{4294967295u}},
        {"Empty", std::string()},
    };
    for (const auto& value : values) ASSERT_TRUE(key->set(value));
    ASSERT_TRUE(key->set({"Number", std::uint32_t{7}}));
    auto expected = values;
    expected[1].data = std::uint32_t{7};
    EXPECT_EQ(read_uninstall_key(), expected);
    delete_uninstall_key();
    EXPECT_EQ(read_uninstall_key(), std::nullopt);
}

// Only the user's copies of the installed client stop, however they are named
// on the command line; the same program elsewhere keeps running.
TEST(SetupPlaces, StoppingTheClientEndsOnlyTheInstalledProgram) {
    test::TempDir temp;
    test::ScopedEnv local("LOCALAPPDATA", temp.path().string());
    const fs::path installed = data_dir().value() / "TarnevoCafe.exe";
    const fs::path elsewhere = temp.path() / "other" / "TarnevoCafe.exe";
    for (const auto& path : {installed, elsewhere}) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path);
    }
    test::ChildProcess client(installed.string(), {"60"}, {});
    test::ChildProcess other(elsewhere.string(), {"60"}, {});
    ASSERT_TRUE(client.started() && other.started());
    stop_installed_client();
    EXPECT_TRUE(client.wait(std::chrono::seconds(10)).has_value());
    EXPECT_FALSE(other.wait(std::chrono::milliseconds(0)).has_value());
}
#endif

}  // namespace
}  // namespace tarnevo::host
