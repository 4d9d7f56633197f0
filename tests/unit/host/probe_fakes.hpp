#pragma once
// A scripted stand-in for the probe children.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/probe_child.hpp"

namespace tarnevo::test {

// The probe starts children from several threads at once.
struct FakeChildren {
    // Program -> its outcome; a program not listed cannot be started.
    std::map<std::string, std::optional<host::CapturedRun>> answers;
    std::vector<std::string> started;
    std::mutex mutex;

    host::ProbeRunner runner() {
        return [this](const std::string& program, const std::vector<std::string>& args) {
            std::string call = program;
            for (const auto& arg : args) call += " " + arg;
            std::lock_guard lock(mutex);
            started.push_back(call);
            const auto it = answers.find(program);
            return it == answers.end() ? std::nullopt : it->second;
        };
    }
};

// Children that cannot be started, each of which waits until `expected`
// children are running at once, or until a generous deadline. A child that
// gives up lets every later one through without waiting, so a probe that
// starts its children one after another fails after one deadline.
class Rendezvous {
public:
    explicit Rendezvous(std::size_t expected) : expected_(expected) {}

    host::ProbeRunner runner() {
        return
            [this](const std::string&, const std::vector<std::string>&) -> std::optional<host::CapturedRun> {
                std::unique_lock lock(mutex_);
                ++running_;
                peak_ = std::max(peak_, running_);
                arrived_.notify_all();
                if (!gave_up_ &&
                    !arrived_.wait_for(lock, DEADLINE, [this] { return peak_ >= expected_ || gave_up_; })) {
                    gave_up_ = true;
                    arrived_.notify_all();
                }
                --running_;
                return std::nullopt;
            };
    }

    // The most children that were running at the same moment.
    std::size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    static constexpr std::chrono::seconds DEADLINE{20};

    const std::size_t expected_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::size_t running_ = 0;
    std::size_t peak_ = 0;
    bool gave_up_ = false;
};

inline host::CapturedRun exited(int code, std::string out = {}) {
    return host::CapturedRun{code, std::move(out), {}};
}

}  // namespace tarnevo::test
