/*
 * Runs a program inside a Windows job object, so that limits and termination reach the processes
 * it starts as well. A job is created first; spawn_in_job then prepares the command line,
 * environment and optional log, creates the process suspended, puts it into the job and only then
 * lets it run. The caller holds two objects: one ends the job or counts its live processes, the
 * other waits for the program's exit code. Failing steps hand the system's error text back to the
 * caller.
 */
#include "host/sandbox.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "host/env.hpp"
#include "host/folders.hpp"
#include "host/os_error.hpp"
#include "host/paths.hpp"
#include "host/win/inherit_list.hpp"
#include "host/win/job.hpp"
#include "host/win/quote.hpp"
#include "host/win/wide.hpp"

namespace tarnevo::host {

namespace {

// Four 64-bit times and four 32-bit counters: 4 * 8 + 4 * 4 = 48 bytes, without padding. The build
// stops if the structure passed in active_processes has another size.
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == 48);

// Owns the job handle. spawn_in_job casts a SandboxJob back to this class to reach the raw handle,
// which stays owned here.
class WinJob final : public SandboxJob {
public:
    explicit WinJob(win::Handle job) : job_(std::move(job)) {}
    // Closing the last handle ends the processes (kill-on-close).
    ~WinJob() override = default;

    HANDLE get() const { return job_.get(); }

    // Ends all processes in the job, not just the first one, and gives them exit_code as their
    // exit code.
    Status terminate(std::uint32_t exit_code) override {
        if (!::TerminateJobObject(job_.get(), exit_code)) return fail(last_os_error_text());
        return {};
    }

    // Counts the processes in the job at this moment, children included. An empty result means the
    // query failed, which differs from 0, where none is left.
    std::optional<std::uint32_t> active_processes() override {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                         nullptr)) {
            return std::nullopt;
        }
        return info.ActiveProcesses;
    }

private:
    win::Handle job_;
};

class WinProcess final : public SandboxProcess {
public:
    explicit WinProcess(win::Handle process) : process_(std::move(process)) {}

    // Has three outcomes: the exit code once the process has ended, an empty optional when the
    // limit runs out first, and an error when the wait or the exit code query fails. Running out
    // of time does not touch the process, so the caller may wait again.
    Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) override {
        // A negative limit becomes 0, which only polls. The upper bound stays one below INFINITE,
        // since that value would wait without end.
        const auto wait_ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
        switch (::WaitForSingleObject(process_.get(), wait_ms)) {
            case WAIT_OBJECT_0:
                break;
            case WAIT_TIMEOUT:
                return std::optional<std::uint32_t>();
            default:
                return fail(last_os_error_text());
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return fail(last_os_error_text());
        return std::optional<std::uint32_t>(code);
    }

private:
    win::Handle process_;
};

// Each variable as "name=value" and a NUL, then one more NUL.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    // For A=1 and B=2 the block reads A=1, NUL, B=2, NUL, NUL. The length is kept by the string,
    // as the text contains NULs of its own.
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += win::widen(name);
        block += L'=';
        block += win::widen(value);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace

namespace win {

// A number given here counts only if limit_flags holds the flag for that limit; Windows ignores
// the other fields.
Result<Handle> create_job_object(DWORD limit_flags, std::uint64_t job_memory_limit,
                                 std::uint32_t active_process_limit) {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail(last_os_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = limit_flags;
    limits.BasicLimitInformation.ActiveProcessLimit = active_process_limit;
    limits.BasicLimitInformation.PriorityClass = BELOW_NORMAL_PRIORITY_CLASS;
    limits.JobMemoryLimit = static_cast<SIZE_T>(job_memory_limit);
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // Read before the handle closes: CloseHandle may change the last error.
        std::string error = last_os_error_text();
        return fail(std::move(error));
    }
    return job;
}

// The command line is a mutable reference because CreateProcessW may write into its buffer. With
// an empty inherit list the child inherits no handles; otherwise it gets just those listed, and
// each of them must already be inheritable.
Result<SuspendedProcess> create_suspended_process(std::wstring& command_line, std::vector<HANDLE> inherit,
                                                  void* environment_block, const wchar_t* current_folder,
                                                  const STARTUPINFOW& startup) {
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    DWORD flags = JOB_CHILD_CREATION_FLAGS;
    // Declared outside the block below because the startup data points into the list, which must
    // live until CreateProcessW has returned.
    std::optional<InheritList> inherit_only;
    if (!inherit.empty()) {
        auto list = InheritList::create(std::move(inherit));
        if (!list) return fail(list.error());
        inherit_only.emplace(std::move(list.value()));
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = inherit_only->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit_only ? TRUE : FALSE, flags,
                          environment_block, current_folder, &extended.StartupInfo, &started)) {
        return fail(last_os_error_text());
    }
    return SuspendedProcess{Handle(started.hProcess), Handle(started.hThread)};
}

// Joining the job comes before resuming, so the program cannot run or start children outside it.
// Both handles are taken over by value and therefore close on the error paths too.
Result<Handle> enter_job_and_resume(HANDLE job, SuspendedProcess started) {
    if (!::AssignProcessToJobObject(job, started.process.get())) {
        // Saved before TerminateProcess, which may change the last error. The process is not in
        // the job here, so it has to be ended through its own handle.
        std::string error = last_os_error_text();
        ::TerminateProcess(started.process.get(), EVICTION_EXIT_CODE);
        return fail(std::move(error));
    }
    if (::ResumeThread(started.thread.get()) == static_cast<DWORD>(-1)) {
        std::string error = last_os_error_text();
        // The process is in the job now, and so is anything it might start.
        ::TerminateJobObject(job, EVICTION_EXIT_CODE);
        return fail(std::move(error));
    }
    started.thread.reset();
    return std::move(started.process);
}

std::shared_ptr<SandboxJob> make_sandbox_job(Handle job) {
    return std::make_shared<WinJob>(std::move(job));
}

std::unique_ptr<SandboxProcess> make_sandbox_process(Handle process) {
    return std::make_unique<WinProcess>(std::move(process));
}

}  // namespace win

Result<std::shared_ptr<SandboxJob>> create_sandbox_job(std::uint64_t job_memory_limit,
                                                       std::uint32_t active_process_limit) {
    auto job = win::create_job_object(win::SANDBOX_JOB_LIMITS, job_memory_limit, active_process_limit);
    if (!job) return fail(job.error());
    return win::make_sandbox_job(std::move(job.value()));
}

Result<std::unique_ptr<SandboxProcess>> spawn_in_job(SandboxJob& job, const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& work_dir,
                                                     const std::optional<std::filesystem::path>& log_path) {
    // The caller passes the general interface, but only a WinJob has a handle to assign to; any
    // other implementation is refused before anything is created.
    auto* win_job = dynamic_cast<WinJob*>(&job);
    if (win_job == nullptr) return fail("not a job of this platform's sandbox");

    std::wstring command_line = build_command_line(path_to_utf8(program), args);
    const auto env = sandbox_environment(environment_variables(), work_dir);
    // A task without its temporary folder still runs; it fails on its own
    // terms if it needs the folder.
    (void)create_folder_tree(sandbox_temp_dir(work_dir));
    std::wstring block = environment_block(env);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    win::Handle log;
    if (log_path) {
        // An earlier log at this path is emptied. The sharing flags let others read, write, rename
        // or delete the file while the task still writes to it.
        log = win::Handle(::CreateFileW(log_path->c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!log) return fail(last_os_error_text());
        if (!::SetHandleInformation(log.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            std::string error = last_os_error_text();
            return fail(std::move(error));
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        // The task gets no standard input, while output and errors go to the same file through one
        // handle. Without a log path, none of the three is set.
        startup.hStdInput = nullptr;
        startup.hStdOutput = log.get();
        startup.hStdError = log.get();
    }

    // The log alone: the client may hold other inheritable handles at this
    // instant (a probe's pipe, a file being saved), and a task holding a copy
    // would keep them open for as long as it runs.
    std::vector<HANDLE> inherit;
    if (log) inherit.push_back(log.get());
    auto started = win::create_suspended_process(command_line, std::move(inherit), block.data(),
                                                 work_dir.c_str(), startup);
    // The child has its own copy now; ours would only keep the file open.
    log.reset();
    if (!started) return fail(started.error());

    auto process = win::enter_job_and_resume(win_job->get(), std::move(started.value()));
    if (!process) return fail(process.error());
    return win::make_sandbox_process(std::move(process.value()));
}

}  // namespace tarnevo::host
