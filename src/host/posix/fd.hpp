#pragma once
// Owns a file descriptor and closes it once; opens the descriptors the job
// stand-in and its children use.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/result.hpp"

namespace tarnevo::host::posix {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Opened close-on-exec and above the standard streams, which a child's
// would otherwise replace.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace tarnevo::host::posix
