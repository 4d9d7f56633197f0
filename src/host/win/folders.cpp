#include "host/folders.hpp"

#include <windows.h>

#include "host/os_error.hpp"

namespace tarnevo::host {

Status create_folder_tree(const std::filesystem::path& folder) {
    // std::filesystem reports C-runtime errno values here, not the system's
    // error codes, so the folders are made with the API directly.
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // A drive or server name with its root exists or cannot be made.
        if (!partial.has_relative_path()) continue;
        if (::CreateDirectoryW(partial.c_str(), nullptr)) continue;
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(partial.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        return fail(os_error_text(error));
    }
    return {};
}

}  // namespace tarnevo::host
