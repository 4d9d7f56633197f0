#pragma once
// Starts a program for a test and waits for its exit status.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo::test {

class ChildProcess {
public:
    // `env` entries are added to (or replace those of) the test's own environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
    ~ChildProcess();  // kills a child that is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    // The system's id of the child, for checks that name it.
    long long pid() const;
    // The exit status, or none when the child is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnevo::test
