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
        partial /= part;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return tarnevo::fail(last_os_error_text());
        }
    }
    return {};
}

}  // namespace tarnevo::host::posix
