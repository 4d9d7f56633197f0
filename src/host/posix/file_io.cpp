/*
 * Reads and writes files through raw descriptors, each owned by one object whose destructor closes
 * it. A reader comes from open, which accepts regular files only and notes their size at that
 * moment; a writer comes from create, which empties an existing file. Moving hands the descriptor
 * on and leaves CLOSED behind, so two objects do not close the same one. Reads, writes and syncs
 * interrupted by a signal are retried.
 */
#include "host/file_io.hpp"

#include "host/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnevo::host {

namespace {

constexpr std::intptr_t CLOSED = -1;

void close_fd(std::intptr_t fd) {
    if (fd != CLOSED) ::close(static_cast<int>(fd));
}

}  // namespace

Result<ReadFile> ReadFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO waits until someone opens it for
    // writing, which may be never; the kind of file is checked once it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(last_os_error_text());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // The text is taken before close, which may overwrite errno.
        auto error = last_os_error_text();
        ::close(fd);
        return fail(std::move(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(os_error_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    // Reads of a regular file ignore the flag; cleared so nothing else ever sees it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        auto error = last_os_error_text();
        ::close(fd);
        return fail(std::move(error));
    }
    return ReadFile(fd, static_cast<std::uint64_t>(info.st_size));
}

ReadFile::ReadFile(ReadFile&& other) noexcept
    : native_(std::exchange(other.native_, CLOSED)), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
    // The inner exchange empties other, the outer one installs its descriptor and yields the old
    // one to close. On self-assignment the inner step has already left CLOSED here, so nothing is
    // closed and the descriptor is put back.
    close_fd(std::exchange(native_, std::exchange(other.native_, CLOSED)));
    size_ = other.size_;
    return *this;
}

ReadFile::~ReadFile() {
    close_fd(native_);
}

Result<std::size_t> ReadFile::read(void* buffer, std::size_t capacity) {
    for (;;) {
        // May return fewer bytes than capacity; 0 means the end of the file, or a capacity of 0.
        const ssize_t got = ::read(static_cast<int>(native_), buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

Result<WriteFile> WriteFile::create(const std::filesystem::path& path, bool program) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, program ? 0755 : 0644);
    if (fd < 0) return fail(last_os_error_text());
    // Owned from here on, so a failed fchmod below still closes the descriptor.
    WriteFile file(fd);
    // An existing file keeps its mode through O_TRUNC.
    if (program && ::fchmod(fd, 0755) != 0) return fail(last_os_error_text());
    return file;
}

WriteFile::WriteFile(WriteFile&& other) noexcept : native_(std::exchange(other.native_, CLOSED)) {}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
    close_fd(std::exchange(native_, std::exchange(other.native_, CLOSED)));
    return *this;
}

WriteFile::~WriteFile() {
    close_fd(native_);
}

Status WriteFile::write(const void* data, std::size_t size) {
    auto* cursor = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(static_cast<int>(native_), cursor, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        // A write may take only part of the data: if 4 of 10 bytes go out, the next round starts
        // at byte 4 with 6 left.
        cursor += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

Status WriteFile::sync() {
    while (::fsync(static_cast<int>(native_)) != 0) {
        if (errno != EINTR) return fail(last_os_error_text());
    }
    return {};
}

Status WriteFile::close() {
    // Given up before the close, so the destructor does not close the number again even when close
    // reports an error. A second call finds CLOSED and succeeds.
    const int fd = static_cast<int>(std::exchange(native_, CLOSED));
    if (fd != CLOSED && ::close(fd) != 0) return fail(last_os_error_text());
    return {};
}

}  // namespace tarnevo::host
