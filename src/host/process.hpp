#pragma once
// Child processes, started directly (never through a shell).

#include <chrono>
#include <filesystem>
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
// output streams whole and waits for it. The run ends when the child ends,
// with what it wrote by then: a process it started that still holds its
// output is neither waited for nor stopped. A child still running at `limit`
// is killed with whatever it started and the call fails with "timed out"; a
// child that cannot be started fails with the operating-system error text.
tarnevo::Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `program` and forgets it: nothing is waited for and no handle or
// zombie is left behind. An empty `working_folder` keeps ours.
tarnevo::Status start_detached(const std::string& program, const std::vector<std::string>& args,
                               bool no_window, const std::filesystem::path& working_folder = {});

// This process's id, as the system's process tools name it.
long long current_process_id();

// One job for a hidden script, written in the language each platform runs:
// Windows runs `powershell` (PowerShell text), POSIX runs `sh` with `sh_args`
// as $1, $2 ... so that no value is ever parsed as shell text.
struct HiddenScript {
    std::string powershell;
    std::string sh;
    std::vector<std::string> sh_args;
};

// Starts the script without a window, in the user's temporary folder (so it
// never holds a folder it may remove open), and forgets it. The script may
// outlive this process. Fails with the operating-system error text.
tarnevo::Status start_hidden_script(const HiddenScript& script);

// The program, by its full path, and the arguments that run `script`: what
// start_hidden_script starts, for a caller that has to see the script end.
struct ScriptCall {
    std::string program;
    std::vector<std::string> args;
};
ScriptCall hidden_script_call(const HiddenScript& script);

}  // namespace tarnevo::host
