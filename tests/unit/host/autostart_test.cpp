/*
 * Pins down how the program registers itself to start at login: the command line, the desktop
 * entry text, and the switch that stores or removes them. The first two tests only compare
 * strings. The last one drives toggle_autostart through off, on twice and off twice, and reads the
 * stored value back by its own route instead of trusting the code under test. On Windows that
 * route is the registry; elsewhere it is a file below a temporary XDG_CONFIG_HOME, so the user's
 * own configuration stays untouched.
 */
#include "host/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/paths.hpp"
#include "support/host_test_env.hpp"
#include "support/wine.hpp"

#ifdef _WIN32
#include <windows.h>

#include "host/win/wide.hpp"
#endif

namespace tarnevo::host {
namespace {

TEST(AutostartCommandTest, QuotesThePathWhole) {
    // The path is quoted even without a blank in it, as the first and third cases show. The switch
    // stays outside the quotes so that it arrives as an argument of its own.
    const struct {
        std::string exe;
        std::string expected;
    } cases[] = {
        {"C:\\Users\\ana\\AppData\\Local\\TarnevoCafe\\TarnevoCafe.exe",
         "\"C:\\Users\\ana\\AppData\\Local\\TarnevoCafe\\TarnevoCafe.exe\" --minimized"},
        {"C:\\Program Files\\Tarnevo Cafe\\TarnevoCafe.exe",
         "\"C:\\Program Files\\Tarnevo Cafe\\TarnevoCafe.exe\" --minimized"},
        {"/opt/tarnevo/TarnevoCafe", "\"/opt/tarnevo/TarnevoCafe\" --minimized"},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart_command_line(c.exe), c.expected);
}

// Returns what follows the first Exec= at the start of a line, without the line feed. No such line
// gives an empty string, which then fails the comparison because each expected text is non-empty.
std::string exec_line_of(const std::string& entry) {
    std::istringstream lines(entry);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("Exec=")) return line.substr(5);
    }
    return {};
}

TEST(AutostartDesktopEntryTest, EscapesTheExecLine) {
    // In the last case one backslash in the path becomes four in the file: quoting makes it two,
    // and the string level doubles both.
    const struct {
        std::string exe;
        std::string exec;
    } cases[] = {
        {"/opt/tarnevo/TarnevoCafe", "\"/opt/tarnevo/TarnevoCafe\" --minimized"},
        {"/home/ana/Tarnevo Cafe/TarnevoCafe", "\"/home/ana/Tarnevo Cafe/TarnevoCafe\" --minimized"},
        // Exec quoting puts a backslash before $ " ` \, and the string level
        // then doubles every backslash; % is doubled.
        {"/home/a$b/q\"t/`x`/100%", "\"/home/a\\\\$b/q\\\\\"t/\\\\`x\\\\`/100%%\" --minimized"},
        {"/odd\\dir/app", "\"/odd\\\\\\\\dir/app\" --minimized"},
    };
    for (const auto& c : cases) {
        const std::string entry = autostart_desktop_entry(c.exe);
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
        EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
        EXPECT_EQ(exec_line_of(entry), c.exec) << entry;
    }
}

#ifdef _WIN32
std::optional<std::string> stored_command() {
    wchar_t buffer[1024];
    // RegGetValueW takes the size in bytes, not characters. It also ends the string with a null,
    // which passing the bare array to narrow relies on.
    DWORD bytes = sizeof buffer;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                       L"TarnevoCafe", RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return win::narrow(buffer);
}
#else
std::optional<std::string> stored_command(const std::filesystem::path& entry) {
    std::ifstream in(entry, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
#endif

TEST(ToggleAutostartTest, EnableIsIdempotentAndDisableOfNothingSucceeds) {
#ifdef _WIN32
    // The Run key of a real desk belongs to its user; Wine's prefix is ours.
    if (!test::running_under_wine()) GTEST_SKIP() << "writes HKCU Run; runs only under Wine";
    const auto read = [] { return stored_command(); };
    const std::optional<std::string> expected_after_enable =
        autostart_command_line("C:\\Tarnevo Cafe\\Tarnevo.exe");
#else
    test::TempDir config;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", path_to_utf8(config.path()));
    const auto entry = config.path() / "autostart" / "TarnevoCafe.desktop";
    const auto read = [&] { return stored_command(entry); };
    const std::optional<std::string> expected_after_enable =
        autostart_desktop_entry("C:\\Tarnevo Cafe\\Tarnevo.exe");
#endif
    const std::string exe = "C:\\Tarnevo Cafe\\Tarnevo.exe";
    // Switching off what is not on has to succeed, and it gives the rounds below a known empty
    // start.
    ASSERT_TRUE(toggle_autostart(false, exe).ok());
    EXPECT_FALSE(autostart_value_exists());

    // The second round enables over an existing entry and must leave the same text.
    for (int round = 0; round < 2; ++round) {
        const auto enabled = toggle_autostart(true, exe);
        ASSERT_TRUE(enabled.ok()) << enabled.error();
        EXPECT_TRUE(autostart_value_exists());
        EXPECT_EQ(read(), expected_after_enable);
    }
#ifndef _WIN32
    // Written through a temporary file that must not be left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
#endif

    // The first round removes the entry, the second finds nothing to remove; both must report
    // success.
    for (int round = 0; round < 2; ++round) {
        const auto disabled = toggle_autostart(false, exe);
        ASSERT_TRUE(disabled.ok()) << disabled.error();
        EXPECT_FALSE(autostart_value_exists());
        EXPECT_EQ(read(), std::nullopt);
    }
}

}  // namespace
}  // namespace tarnevo::host
