/*
 * Adds O_CLOEXEC to the caller's flags and passes open's raw result, a failed -1 included, to
 * above_standard_streams.
 */
#include "host/posix/fd.hpp"

#include <fcntl.h>

#include "host/posix/child_start.hpp"

namespace tarnevo::host::posix {

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    return above_standard_streams(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

}  // namespace tarnevo::host::posix
