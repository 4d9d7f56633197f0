#include "support/fifo.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace tarnevo::test {

using namespace std::chrono_literals;

bool make_fifo(const std::filesystem::path& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

bool finishes_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(30s) == std::future_status::ready) {
        done.get();
        return true;
    }
    // A non-blocking writer opens only once a reader is waiting; retry until
    // the blocked call has seen it and ended.
    while (done.wait_for(50ms) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    done.get();
    return false;
}

}  // namespace tarnevo::test

#endif
