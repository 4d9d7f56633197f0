#include "host/posix/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

namespace {

tarnevo::Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tarnevo::fail(last_os_error_text());
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

tarnevo::Status write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::string temp = path.native() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return tarnevo::fail(last_os_error_text());
    auto status = write_all(fd, content);
    if (status && ::fsync(fd) != 0) status = tarnevo::fail(last_os_error_text());
    if (::close(fd) != 0 && status) status = tarnevo::fail(last_os_error_text());
    if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = tarnevo::fail(last_os_error_text());
    if (!status) ::unlink(temp.c_str());
    return status;
}

}  // namespace tarnevo::host::posix
