#pragma once
// The task sandbox: a job that holds a process tree, caps its memory and
// process count, lowers its priority, and kills the whole tree in one call or
// when the last holder lets go of it.

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::host {

// Every kill the client performs on a task passes this exit code, and a task
// whose exit code is this one was preempted.
inline constexpr std::uint32_t EVICTION_EXIT_CODE = 0x4B454C56;

// Variables a task process inherits from the client (names compared in upper case).
inline constexpr std::string_view SANDBOX_ENV_ALLOWLIST[] = {
    "PATH",
    "WINDIR",
    "COMSPEC",
    "CUDA_PATH",
    "SYSTEMROOT",
    "SYSTEMDRIVE",
    "PROGRAMDATA",
    "PROGRAMFILES",
    "OPTIX_CACHE_PATH",
    "COMMONPROGRAMFILES",
    "NUMBER_OF_PROCESSORS",
    "CUDA_VISIBLE_DEVICES",
    "PROCESSOR_ARCHITECTURE",
};

class SandboxJob {
public:
    virtual ~SandboxJob() = default;  // releasing the job kills what still runs in it
    // Ends every process in the job; their waits then report `exit_code`.
    virtual Status terminate(std::uint32_t exit_code) = 0;
    // Processes of the job still running; none when the platform cannot tell.
    virtual std::optional<std::uint32_t> active_processes() = 0;
};

// A started task process, owned by the caller.
class SandboxProcess {
public:
    virtual ~SandboxProcess() = default;
    // The exit code, or none when the process still runs after `limit`.
    // A process ended by its job's terminate() reports the code passed there.
    virtual Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) = 0;
};

// An unnamed job with kill-on-close, below-normal priority and the given limits.
Result<std::shared_ptr<SandboxJob>> create_sandbox_job(std::uint64_t job_memory_limit,
                                                       std::uint32_t active_process_limit);

// Starts `program` with `args` in `work_dir`, inside `job`, with the
// allow-listed environment plus TEMP/TMP (<work_dir>/tmp) and TARNEVO_SANDBOX=1,
// and optionally standard output and error going to `log_path`. The process
// runs no code before it is in the job. On failure nothing is left running.
Result<std::unique_ptr<SandboxProcess>> spawn_in_job(SandboxJob& job, const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& work_dir,
                                                     const std::optional<std::filesystem::path>& log_path);

// <base>/work/<id>-a<attempt>-<6 hex>, created; the id keeps at most 40 ASCII
// letters, digits, '-' and '_' ("task" when none).
Result<std::filesystem::path> make_work_dir(const std::filesystem::path& base, std::string_view job_id,
                                            std::uint32_t attempt);

// The id part of a work folder name.
std::string sanitize_work_dir_id(std::string_view job_id);

// <work_dir>/tmp: the private temporary folder that TEMP and TMP name.
std::filesystem::path sandbox_temp_dir(const std::filesystem::path& work_dir);

// Names and values of the client's environment that a task inherits, in the
// order the system lists them, plus the sandbox's own three.
std::vector<std::pair<std::string, std::string>> sandbox_environment(
    const std::vector<std::pair<std::string, std::string>>& client_env,
    const std::filesystem::path& work_dir);

}  // namespace tarnevo::host
