/*
 * Assembles a one-line PowerShell script as text and runs nothing itself. Each value goes through
 * powershell_quote before it lands between single quotes.
 */
#include "host/setup_host.hpp"

#include "base/powershell.hpp"
#include "host/paths.hpp"

namespace tarnevo::host {

std::string shortcut_script(const std::filesystem::path& link, const std::filesystem::path& target,
                            std::string_view arguments, std::string_view description) {
    // A bare name such as app.exe has an empty parent path, which becomes "." below.
    const std::filesystem::path folder = target.parent_path();
    const std::string quoted_target = powershell_quote(path_to_utf8(target));
    std::string script = "$w=New-Object -ComObject WScript.Shell; $s=$w.CreateShortcut('";
    script += powershell_quote(path_to_utf8(link));
    script += "'); $s.TargetPath='";
    script += quoted_target;
    script += "'; $s.Arguments='";
    script += powershell_quote(arguments);
    script += "'; $s.WorkingDirectory='";
    script += folder.empty() ? std::string(".") : powershell_quote(path_to_utf8(folder));
    script += "'; $s.IconLocation='";
    script += quoted_target;
    // The ",0" belongs to the same literal as the path and selects the target's first icon.
    script += ",0'; $s.Description='";
    script += powershell_quote(description);
    script += "'; $s.Save()";
    return script;
}

}  // namespace tarnevo::host
