#include "host/posix/fd.hpp"

#include <fcntl.h>
#include <sys/syscall.h>

#include "host/os_error.hpp"

namespace tarnevo::host::posix {

Result<Fd> above_standard_streams(int fd) {
    if (fd < 0) return fail(last_os_error_text());
    Fd owned(fd);
    if (fd > 2) return owned;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(last_os_error_text());
    return Fd(moved);
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    return above_standard_streams(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

}  // namespace tarnevo::host::posix
