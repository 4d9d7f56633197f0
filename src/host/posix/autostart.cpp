/*
 * Turns starting at login on or off by writing or removing one desktop entry under the user's
 * configuration folder. The file's presence is the whole state, so the query only looks for it.
 */
#include "host/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "host/atomic_file.hpp"
#include "host/os_error.hpp"
#include "host/posix/user_files.hpp"

namespace tarnevo::host {

namespace {

// The XDG autostart entry stands in for the Windows Run value.
tarnevo::Result<std::filesystem::path> entry_path() {
    auto config = posix::config_home();
    if (!config) return config;
    return *config / "autostart" / "TarnevoCafe.desktop";
}

}  // namespace

tarnevo::Status toggle_autostart(bool enable, const std::string& exe_path) {
    const auto path = entry_path();
    if (!path) return tarnevo::fail(path.error());
    if (!enable) {
        // An entry already gone counts as success, so switching off twice is harmless.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return tarnevo::fail(last_os_error_text());
        return {};
    }
    // The folder must exist before the atomic write can place the entry.
    if (auto made = posix::create_folders(path->parent_path(), 0700); !made) return made;
    return write_file_atomically(*path, autostart_desktop_entry(exe_path));
}

bool autostart_value_exists() {
    const auto path = entry_path();
    std::error_code ec;
    return path && std::filesystem::exists(*path, ec);
}

}  // namespace tarnevo::host
