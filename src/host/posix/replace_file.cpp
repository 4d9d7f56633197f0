#include "host/atomic_file.hpp"
#include "host/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarnevo::host {

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

Status sync_folder(const std::filesystem::path& folder) {
    // A rename changes the folder, not the file: the folder's own entry list
    // must reach the disk for the new name to last.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error_text());
    Status synced;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        synced = fail(last_os_error_text());
        break;
    }
    ::close(fd);
    return synced;
}

}  // namespace tarnevo::host
