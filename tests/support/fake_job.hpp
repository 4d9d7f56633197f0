#pragma once
// A sandbox job that only records what was done to it.

#include "host/sandbox.hpp"

#include <atomic>

namespace tarnevo::test {

class FakeJob : public host::SandboxJob {
public:
    Status terminate(std::uint32_t exit_code) override {
        ++terminations;
        last_code = exit_code;
        return {};
    }
    std::optional<std::uint32_t> active_processes() override { return 0; }

    std::atomic<int> terminations{0};
    std::atomic<std::uint32_t> last_code{0};
};

}  // namespace tarnevo::test
