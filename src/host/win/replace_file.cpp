#include "host/atomic_file.hpp"
#include "host/os_error.hpp"

#include <windows.h>

namespace tarnevo::host {

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(last_os_error_text());
    }
    return {};
}

Status sync_folder(const std::filesystem::path&) {
    return {};
}

}  // namespace tarnevo::host
