#pragma once
// Child processes, started directly (never through a shell).

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnevo::host {

struct CapturedRun {
    // On POSIX a child ended by a signal reports 128 + the signal number.
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Starts `program` (a path, or a bare name found by the platform's program
// search) without a window and with an empty standard input, captures both
// output streams whole and waits for it. A child still running at `limit` is
// killed and the call fails with "timed out"; a child that cannot be started
// fails with the operating-system error text.
tarnevo::Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `program` and forgets it: nothing is waited for and no handle or
// zombie is left behind.
tarnevo::Status start_detached(const std::string& program, const std::vector<std::string>& args,
                               bool no_window);

}  // namespace tarnevo::host
