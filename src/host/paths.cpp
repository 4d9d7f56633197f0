#include "host/paths.hpp"

#include <system_error>

namespace tarnevo::host {

namespace {
constexpr std::string_view DATA_FOLDER_NAME = "TarnevoCafe";
}

std::filesystem::path data_dir_from(const std::optional<std::string>& local_app_data,
                                    const std::filesystem::path& fallback_base) {
    if (local_app_data && !local_app_data->empty()) {
        return join_folder(path_from_utf8(*local_app_data), DATA_FOLDER_NAME);
    }
    return join_folder(fallback_base, DATA_FOLDER_NAME);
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
