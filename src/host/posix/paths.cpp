/*
 * Finds the folders the client uses and converts paths to and from UTF-8. A path here is raw bytes
 * that need not be valid UTF-8, hence a lossy and a strict conversion.
 */
#include "host/paths.hpp"

#include <system_error>

#include "base/text.hpp"
#include "host/env.hpp"
#include "host/posix/user_files.hpp"

namespace tarnevo::host {

namespace {

std::filesystem::path data_fallback_base() {
    if (auto home = posix::data_home()) return *home;
    return temp_folder();
}

}  // namespace

std::filesystem::path temp_folder() {
    // The variables std::filesystem::temp_directory_path reads, in its order;
    // it would take a relative one as it is.
    return first_env_folder({"TMPDIR", "TMP", "TEMP", "TEMPDIR"}).value_or("/tmp");
}

tarnevo::Result<std::filesystem::path> data_dir() {
    // The fallback is worked out even when LOCALAPPDATA is set: the data home, or the temporary
    // folder if there is none.
    return data_dir_from(get_env("LOCALAPPDATA"), data_fallback_base());
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path) {
    // A string returned from here gives the same path again through path_from_utf8.
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::string(utf8));
}

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    // Linux appends " (deleted)" to this link's target once the running file has been removed.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace tarnevo::host
