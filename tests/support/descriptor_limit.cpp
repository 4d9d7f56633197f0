/*
 * Changes the process's soft descriptor limit for the life of an object; on Windows it does
 * nothing. A refusal is left as text in failure_ and not thrown, and only a successful change sets
 * changed_, without which the destructor leaves the limit alone.
 */
#include "support/descriptor_limit.hpp"

#ifdef _WIN32

namespace tarnevo::test {

ScopedDescriptorLimit::ScopedDescriptorLimit(std::uint64_t) {}
ScopedDescriptorLimit::~ScopedDescriptorLimit() = default;

}  // namespace tarnevo::test

#else

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tarnevo::test {

ScopedDescriptorLimit::ScopedDescriptorLimit(std::uint64_t soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        failure_ = std::string("getrlimit: ") + std::strerror(errno);
        return;
    }
    if (limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max) {
        failure_ = "the hard limit on open descriptors is " + std::to_string(limit.rlim_max) + ", below " +
                   std::to_string(soft);
        return;
    }
    saved_ = limit.rlim_cur;
    limit.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        failure_ = std::string("setrlimit: ") + std::strerror(errno);
        return;
    }
    changed_ = true;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
    if (!changed_) return;
    // Read afresh, so the hard limit is written back as it stands now.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = saved_;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarnevo::test

#endif
