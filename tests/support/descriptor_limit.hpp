#pragma once
// The test program's soft limit on open descriptors, changed for one scope.
// A process started inside the scope keeps the limit it was given, so a test
// can start the real client with the limit a desktop session gives it. Under
// Wine there is no such limit and nothing changes.

#include <cstdint>
#include <string>

namespace tarnevo::test {

class ScopedDescriptorLimit {
public:
    // Sets the soft limit to `soft` (never above the hard limit).
    explicit ScopedDescriptorLimit(std::uint64_t soft);
    ~ScopedDescriptorLimit();  // puts the earlier soft limit back
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

    // Empty when the limit is now `soft`; otherwise why not.
    const std::string& failure() const { return failure_; }

private:
    std::uint64_t saved_ = 0;
    bool changed_ = false;
    std::string failure_;
};

}  // namespace tarnevo::test
