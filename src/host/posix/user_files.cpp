/*
 * Works out the per-user base folders from the environment, trying the XDG variable before HOME,
 * and creates folder chains from the top down.
 */
#include "host/posix/user_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "host/os_error.hpp"
#include "host/paths.hpp"

namespace tarnevo::host::posix {

std::optional<std::filesystem::path> data_home() {
    if (auto xdg = env_folder("XDG_DATA_HOME")) return xdg;
    if (auto home = env_folder("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

tarnevo::Result<std::filesystem::path> config_home() {
    if (auto xdg = env_folder("XDG_CONFIG_HOME")) return *xdg;
    if (auto home = env_folder("HOME")) return *home / ".config";
    return tarnevo::fail("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

tarnevo::Status create_folders(const std::filesystem::path& folder, unsigned mode) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        // For /a/b this tries /, then /a, then /a/b. Levels that already exist are accepted and
        // keep their own mode.
        partial /= part;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) continue;
        // Saved at once because the stat call below may overwrite errno, and the error reported
        // has to be mkdir's.
        const int error = errno;
        // Something is there already; only a folder (or a link to one) will do.
        struct stat existing {};
        if (error == EEXIST && ::stat(partial.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
        return tarnevo::fail(os_error_text(error));
    }
    return {};
}

}  // namespace tarnevo::host::posix
