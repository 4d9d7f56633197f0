#include "host/posix/user_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "host/env.hpp"
#include "host/os_error.hpp"

namespace tarnevo::host::posix {

tarnevo::Result<std::filesystem::path> config_home() {
    if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/'))
        return std::filesystem::path(*xdg);
    if (auto home = get_env("HOME"); home && home->starts_with('/')) {
        return std::filesystem::path(*home) / ".config";
    }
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
