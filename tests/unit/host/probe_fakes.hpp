#pragma once
// A scripted stand-in for the probe children.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/probe_child.hpp"

namespace tarnevo::test {

struct FakeChildren {
    // Program -> its outcome; a program not listed cannot be started.
    std::map<std::string, std::optional<host::CapturedRun>> answers;
    std::vector<std::string> started;

    host::ProbeRunner runner() {
        return [this](const std::string& program, const std::vector<std::string>& args) {
            std::string call = program;
            for (const auto& arg : args) call += " " + arg;
            started.push_back(call);
            const auto it = answers.find(program);
            return it == answers.end() ? std::nullopt : it->second;
        };
    }
};

inline host::CapturedRun exited(int code, std::string out = {}) {
    return host::CapturedRun{code, std::move(out), {}};
}

}  // namespace tarnevo::test
