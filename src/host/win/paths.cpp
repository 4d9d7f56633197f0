#include "host/paths.hpp"

#include <windows.h>

#include "host/env.hpp"
#include "host/win/wide.hpp"

namespace tarnevo::host {

std::filesystem::path temp_folder() {
    // The variables GetTempPathW reads, in its order; it would resolve a
    // relative one against the current folder and end at the Windows folder.
    return first_env_folder({"TMP", "TEMP", "USERPROFILE"}).value_or(std::filesystem::path());
}

tarnevo::Result<std::filesystem::path> data_dir() {
    return data_dir_from(get_env("LOCALAPPDATA"), temp_folder());
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return win::narrow(path.native());
}

std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path) {
    return win::narrow_strict(path.native());
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(win::widen(utf8));
}

std::optional<std::filesystem::path> current_exe_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A full buffer means the name may have been cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tarnevo::host
