#pragma once
// A sandbox job that only records what was done to it, and a task process
// that "runs" in it until the job is terminated.

#include "host/sandbox.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnevo::test {

class FakeJob : public host::SandboxJob {
public:
    Status terminate(std::uint32_t exit_code) override {
        {
            std::lock_guard lock(mutex_);
            if (!ended_with_) ended_with_ = exit_code;
        }
        ++terminations;
        last_code = exit_code;
        ended_.notify_all();
        return {};
    }
    std::optional<std::uint32_t> active_processes() override { return 0; }

    // The code of the first terminate(), once there was one, or none when
    // `limit` passes first.
    std::optional<std::uint32_t> wait_terminated(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, limit, [this] { return ended_with_.has_value(); });
        return ended_with_;
    }

    std::atomic<int> terminations{0};
    std::atomic<std::uint32_t> last_code{0};

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<std::uint32_t> ended_with_;
};

// A task that runs until its job is terminated and then reports the code
// passed there, as a process in a real job does; or one that has already
// exited with its own code.
class FakeProcess : public host::SandboxProcess {
public:
    explicit FakeProcess(std::shared_ptr<FakeJob> job) : job_(std::move(job)) {}
    explicit FakeProcess(std::uint32_t exit_code) : exit_code_(exit_code) {}

    Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) override {
        if (!job_) return std::optional<std::uint32_t>(exit_code_);
        return job_->wait_terminated(limit);
    }

private:
    std::shared_ptr<FakeJob> job_;
    std::uint32_t exit_code_ = 0;
};

}  // namespace tarnevo::test
