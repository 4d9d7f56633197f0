/*
 * Compares the PowerShell text built by shortcut_script with complete literals, so a change in
 * statement order, spacing or quoting fails. Nothing is run and no file is touched; the expected
 * text depends only on the four values of a row.
 */
#include "host/setup_host.hpp"

#include <gtest/gtest.h>

#include "host/paths.hpp"

namespace tarnevo::host {
namespace {

// Working folder and icon are derived from the target: /home/Ann O'Brien/.local/share/TarnevoCafe
// is its parent, and the icon is the target followed by ",0". Each quote inside a value is
// doubled, and empty arguments are still assigned as ''.
TEST(ShortcutScriptTest, FillsTheShellObjectsScriptWithEveryValueQuoted) {
    const struct {
        std::string link;
        std::string target;
        std::string arguments;
        std::string description;
        std::string expected;
    } cases[] = {
        {"/home/Ann O'Brien/Desktop/Tarnevo Cafe Client.lnk",
         "/home/Ann O'Brien/.local/share/TarnevoCafe/TarnevoCafe.exe", "",
         "Tarnevo Cafe Client \u2014 8K GPU Render Desk",
         "$w=New-Object -ComObject WScript.Shell; "
         "$s=$w.CreateShortcut('/home/Ann O''Brien/Desktop/Tarnevo Cafe Client.lnk'); "
         "$s.TargetPath='/home/Ann O''Brien/.local/share/TarnevoCafe/TarnevoCafe.exe'; "
         "$s.Arguments=''; "
         "$s.WorkingDirectory='/home/Ann O''Brien/.local/share/TarnevoCafe'; "
         "$s.IconLocation='/home/Ann O''Brien/.local/share/TarnevoCafe/TarnevoCafe.exe,0'; "
         "$s.Description='Tarnevo Cafe Client \u2014 8K GPU Render Desk'; $s.Save()"},
        // A target without a folder works in "."; typographic quotes end a
        // PowerShell string as the ASCII one does, so they are doubled too.
        {"/menu/D\u2019Arcy/Uninstall.lnk", "Uninstall.exe", "--uninstall \u2018now\u201B",
         "It\u2019s 'gone'",
         "$w=New-Object -ComObject WScript.Shell; "
         "$s=$w.CreateShortcut('/menu/D\u2019\u2019Arcy/Uninstall.lnk'); "
         "$s.TargetPath='Uninstall.exe'; "
         "$s.Arguments='--uninstall \u2018\u2018now\u201B\u201B'; "
         "$s.WorkingDirectory='.'; "
         "$s.IconLocation='Uninstall.exe,0'; "
         "$s.Description='It\u2019\u2019s ''gone'''; $s.Save()"},
    };
    for (const auto& c : cases) {
        // The paths are converted explicitly because on Windows a path built from a narrow string
        // would not be read as UTF-8.
        EXPECT_EQ(
            shortcut_script(path_from_utf8(c.link), path_from_utf8(c.target), c.arguments, c.description),
            c.expected);
    }
}

}  // namespace
}  // namespace tarnevo::host
