/*
 * Carries out the steps around a task's program: run it in a sandbox job, turn the way it ended
 * into a failure or none, read its output file, then hash and upload it. Waits and file reads go
 * to the blocking pool, so the coroutine's own thread stays free. run_in_sandbox leaves the desk
 * state alone, so a runner has to pass its result to run_failure to free the desk.
 */
#include "engine/task_steps.hpp"

#include "base/blocking.hpp"
#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "host/sandbox.hpp"
#include "state/active_job.hpp"

#include <system_error>

namespace tarnevo::engine {

namespace asio = boost::asio;

// The error_code overload turns a filesystem error into a value; an exception leaving a destructor
// would end the process.
WorkDirRemover::~WorkDirRemover() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

asio::awaitable<SandboxRun> run_in_sandbox(AppState& state, const RunnerContext& context, SandboxSpec spec) {
    auto job = context.sandbox.create_job(spec.job_memory_limit, spec.active_process_limit);
    if (!job) co_return SandboxRun{SandboxRun::Outcome::job_init_failed, 0, job.error()};
    auto active = std::make_shared<ActiveJob>(ActiveJob{*job});
    auto process = context.sandbox.spawn(**job, spec.program, spec.args, spec.work_dir, spec.log_path);
    if (!process) co_return SandboxRun{SandboxRun::Outcome::spawn_failed, 0, process.error()};
    {
        // The slot is filled only after a successful spawn, so the early returns above leave it
        // untouched. The block frees the mutex before the co_await, which may resume on another
        // thread.
        std::lock_guard slot(state.active_job_mutex);
        state.active_job = active;
    }
    const std::chrono::milliseconds limit = spec.wait_limit;
    // `process` is captured by reference: it lives in this coroutine's frame, which stays in place
    // while the pool thread waits.
    auto waited =
        co_await run_blocking(*context.blocking, [&process, limit] { return (*process)->wait(limit); });
    {
        // A preemption may have emptied the slot already; then this finds nothing.
        std::lock_guard slot(state.active_job_mutex);
        state.active_job.reset();
    }
    active.reset();
    // Releasing the last holder kills a child that outlived its wait.
    job->reset();

    // Two results are nested: the outer one tells whether the pool call worked, the inner one
    // whether the wait did. Inside them, no value means the limit passed, and a number is the exit
    // code.
    if (!waited) co_return SandboxRun{SandboxRun::Outcome::wait_failed, 0, waited.error()};
    if (!*waited) co_return SandboxRun{SandboxRun::Outcome::wait_failed, 0, waited->error()};
    const std::optional<std::uint32_t>& code = waited->value();
    if (!code) co_return SandboxRun{SandboxRun::Outcome::timed_out, 0, ""};
    co_return SandboxRun{SandboxRun::Outcome::exited, *code, ""};
}

// The desk is freed first, whatever the outcome. Exit code 0 gives none and the eviction code
// gives preempted; a time-out, a failed wait or another code ends in the caller's `failed`,
// without the text in `run.error`.
std::optional<TaskFailure> run_failure(AppState& state, const SandboxRun& run, TaskFailure failed) {
    set_desk_state(state, DeskState::free);
    switch (run.outcome) {
        case SandboxRun::Outcome::job_init_failed:
            return TaskFailure(FailReason::job_init, run.error);
        case SandboxRun::Outcome::spawn_failed:
            return TaskFailure(FailReason::spawn, run.error);
        case SandboxRun::Outcome::exited:
            if (run.exit_code == 0) return std::nullopt;
            if (run.exit_code == host::EVICTION_EXIT_CODE) return TaskFailure(FailReason::preempted);
            break;
        case SandboxRun::Outcome::timed_out:
        case SandboxRun::Outcome::wait_failed:
            break;
    }
    return failed;
}

asio::awaitable<std::optional<std::string>> deliver_output(AppState& state, std::string url,
                                                           std::string bytes) {
    // Hashed first, because the upload takes the bytes by move.
    std::string sha256 = host::sha256_hex(bytes);
    const bool uploaded = co_await upload_output(state, std::move(url), std::move(bytes));
    if (!uploaded) co_return std::nullopt;
    {
        std::lock_guard lock(state.mutex);
        ++state.inner.tiles_completed;
    }
    co_return sha256;
}

net::HttpRequest set_octet_stream_content_type(net::HttpRequest request) {
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    return request;
}

asio::awaitable<bool> upload_output(AppState& state, std::string url, std::string bytes) {
    net::HttpRequest request;
    request.method = "PUT";
    request.url = std::move(url);
    request.body = std::move(bytes);
    net::HttpRequest upload = set_octet_stream_content_type(std::move(request));
    auto response = co_await state.http_client->request(std::move(upload));
    // ok() comes first: a request that failed has no status to read.
    co_return response.ok() && net::is_2xx(response->status);
}

asio::awaitable<std::optional<std::string>> read_output(const RunnerContext& context,
                                                        std::filesystem::path file) {
    // The task wrote the file, so it may be anything: a FIFO in its place must
    // not hold a pool thread, and a folder is no output.
    auto read = co_await run_blocking(*context.blocking, [&file] { return host::read_whole_file(file); });
    if (!read || !*read) co_return std::nullopt;
    co_return std::move(**read);
}

std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The count wraps after 4,294,967,295 ms, about 49.7 days: 4,294,967,301 ms comes out as 5.
    return static_cast<std::uint32_t>(ms.count());
}

}  // namespace tarnevo::engine
