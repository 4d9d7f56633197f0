/*
 * Writes bytes straight to the standard descriptors, unbuffered, until all are out or a write
 * fails.
 */
#include "host/console.hpp"

#include <unistd.h>
#include <cerrno>

namespace tarnevo::host {

namespace {
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody is listening; nothing to report to
        // A write may take only part: 3 of 10 bytes leaves 7 for the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void write_stdout(std::string_view bytes) {
    write_all(STDOUT_FILENO, bytes);
}
void write_stderr(std::string_view bytes) {
    write_all(STDERR_FILENO, bytes);
}

}  // namespace tarnevo::host
