#include "host/paths.hpp"

#include <system_error>

#include "host/env.hpp"

namespace tarnevo::host {

namespace {
constexpr std::string_view DATA_FOLDER_NAME = "TarnevoCafe";
}

tarnevo::Result<std::filesystem::path> data_dir_from(const std::optional<std::string>& local_app_data,
                                                     const std::filesystem::path& fallback_base) {
    if (auto local = folder_from_env_value(local_app_data)) return join_folder(*local, DATA_FOLDER_NAME);
    if (fallback_base.empty()) return tarnevo::fail(std::string(DATA_DIR_MISSING));
    return join_folder(fallback_base, DATA_FOLDER_NAME);
}

std::optional<std::filesystem::path> folder_from_env_value(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    // On Windows only a drive or server with its root counts: "\Users" and
    // "C:Users" lean on the current drive or that drive's current folder.
    // libstdc++ reads no server in "\\server\share", so a path opening with
    // two separators is taken as the network path it is.
    std::filesystem::path folder = path_from_utf8(*value);
    const auto& text = folder.native();
    const auto separator = [](auto c) { return c == '/' || c == std::filesystem::path::preferred_separator; };
    const bool network = text.size() > 2 && separator(text[0]) && separator(text[1]);
    if (!folder.is_absolute() && !network) return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> env_folder(const char* name) {
    return folder_from_env_value(get_env(name));
}

std::optional<std::filesystem::path> first_env_folder(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto folder = env_folder(name)) return folder;
    }
    return std::nullopt;
}

std::filesystem::path join_folder(const std::filesystem::path& base, std::string_view name) {
    // Done by hand rather than with operator/, which inserts nothing after a
    // bare drive such as "C:" and replaces the base when `name` is absolute.
    auto text = base.native();
    const bool ends_with_separator =
        !text.empty() && (text.back() == std::filesystem::path::preferred_separator || text.back() == '/');
    if (!text.empty() && !ends_with_separator) text += std::filesystem::path::preferred_separator;
    text += path_from_utf8(name).native();
    return std::filesystem::path(std::move(text));
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

}  // namespace tarnevo::host
