#pragma once
// Steps the render and compute runners share: the desk state, the sandboxed
// run with its slot in the active-job holder, the work folder's removal and
// the output upload.

#include "engine/fail_reason.hpp"
#include "host/sandbox.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::engine {

// How a runner makes a task's job and starts the task in it: the host's
// sandbox, unless a test puts a stand-in here so that it does not depend on
// a real process start it is not about.
struct SandboxCalls {
    std::function<Result<std::shared_ptr<host::SandboxJob>>(std::uint64_t job_memory_limit,
                                                            std::uint32_t active_process_limit)>
        create_job = host::create_sandbox_job;
    std::function<Result<std::unique_ptr<host::SandboxProcess>>(
        host::SandboxJob& job, const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::filesystem::path& work_dir, const std::optional<std::filesystem::path>& log_path)>
        spawn = host::spawn_in_job;
};

// What a runner needs beyond the state: where blocking waits run, the data
// folder its work folders go under and its sandbox.
struct RunnerContext {
    boost::asio::thread_pool* blocking = nullptr;
    std::filesystem::path data_dir;
    SandboxCalls sandbox = {};
};

// Removes a work folder and everything in it when the runner leaves, on
// every road; a removal that fails is left as it is.
class WorkDirRemover {
public:
    explicit WorkDirRemover(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~WorkDirRemover();
    WorkDirRemover(const WorkDirRemover&) = delete;
    WorkDirRemover& operator=(const WorkDirRemover&) = delete;

private:
    std::filesystem::path dir_;
};

struct SandboxRun {
    enum class Outcome { exited, timed_out, wait_failed, job_init_failed, spawn_failed };
    Outcome outcome = Outcome::wait_failed;
    std::uint32_t exit_code = 0;
    std::string error;  // the text for job_init_failed, spawn_failed and wait_failed
};

struct SandboxSpec {
    std::uint64_t job_memory_limit = 0;
    std::uint32_t active_process_limit = 0;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path work_dir;
    std::optional<std::filesystem::path> log_path;
    std::chrono::milliseconds wait_limit{0};
};

// Creates the job, starts the program in it, puts the job in the active-job
// slot for the length of the wait (so a player's input can end it), waits on
// the blocking pool, then empties the slot and lets the job go: whatever
// still runs in it dies then.
boost::asio::awaitable<SandboxRun> run_in_sandbox(AppState& state, const RunnerContext& context,
                                                  SandboxSpec spec);

// Settles the desk after a run ("free") and tells what it means for the task:
// none when the engine ended with 0, else the failure (job_init or spawn with
// the error text, preempted, or `failed` for any other end).
std::optional<TaskFailure> run_failure(AppState& state, const SandboxRun& run, TaskFailure failed);

// Hashes and uploads the output and counts the tile; the SHA-256, or none
// when the upload failed.
boost::asio::awaitable<std::optional<std::string>> deliver_output(AppState& state, std::string url,
                                                                  std::string bytes);

// The upload's one extra header.
net::HttpRequest set_octet_stream_content_type(net::HttpRequest request);

// PUTs the output; true for a 2xx answer.
boost::asio::awaitable<bool> upload_output(AppState& state, std::string url, std::string bytes);

// The whole file, read on the blocking pool; none when it cannot be read.
boost::asio::awaitable<std::optional<std::string>> read_output(const RunnerContext& context,
                                                               std::filesystem::path file);

// Whole milliseconds since `start`, cut to 32 bits.
std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace tarnevo::engine
