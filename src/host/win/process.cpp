#include "host/process.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/powershell.hpp"
#include "host/crypto.hpp"
#include "host/os_error.hpp"
#include "host/paths.hpp"
#include "host/win/handle.hpp"
#include "host/win/inherit_list.hpp"
#include "host/win/quote.hpp"
#include "host/win/system_folder.hpp"
#include "host/win/wide.hpp"

namespace tarnevo::host {

namespace {

struct ChildPipe {
    win::Handle read;   // ours, overlapped
    win::Handle write;  // the child's, inheritable
};

// Anonymous pipes cannot do overlapped I/O, and both streams must be read at
// once (a child blocked on a full stderr would never finish its stdout), so
// each stream gets a uniquely named pipe of its own.
tarnevo::Result<ChildPipe> make_child_pipe() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\tarnevo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + win::widen(uuid_v4_hex());
    ChildPipe pipe;
    pipe.read = win::Handle(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
        nullptr));
    if (!pipe.read) return tarnevo::fail(last_os_error_text());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.write =
        win::Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!pipe.write) return tarnevo::fail(last_os_error_text());
    return pipe;
}

// One overlapped read kept outstanding on a pipe until the writer closes it.
class PipeReader {
public:
    PipeReader(HANDLE pipe, std::string& sink)
        : pipe_(pipe), sink_(sink), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        open_ = static_cast<bool>(event_);
        if (open_) issue();
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    // The kernel writes into buffer_ and overlapped_ until the read ends.
    ~PipeReader() { cancel(); }

    bool open() const { return open_; }
    HANDLE event() const { return event_.get(); }

    void on_signalled() {
        DWORD n = 0;
        const bool ok = ::GetOverlappedResult(pipe_, &overlapped_, &n, FALSE);
        pending_ = false;
        if (!ok) {
            open_ = false;  // ERROR_BROKEN_PIPE: every writer is gone
            return;
        }
        sink_.append(buffer_.data(), n);
        issue();
    }

    // After the child has ended: takes what is in the pipe now, and no more,
    // without waiting for writers that live on (whatever the child started).
    void drain() {
        finish_pending();
        DWORD left = 0;
        // Should the peek fail, the reads below still stop at the first one
        // that would have to wait.
        if (open_ && !::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &left, nullptr)) left = MAXDWORD;
        while (open_ && left > 0) {
            issue(std::min<DWORD>(left, static_cast<DWORD>(buffer_.size())));
            const DWORD n = finish_pending();
            if (n == 0) break;
            left -= std::min(left, n);
        }
        open_ = false;
    }

    void cancel() {
        finish_pending();
        open_ = false;
    }

private:
    void issue(DWORD size = 0) {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        ::ResetEvent(event_.get());
        if (size == 0) size = static_cast<DWORD>(buffer_.size());
        // A read that completes at once still signals the event, so both
        // outcomes go through on_signalled.
        if (::ReadFile(pipe_, buffer_.data(), size, nullptr, &overlapped_) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            open_ = false;
        }
    }

    // Ends the read in flight at once, keeping what it got: a read that has
    // data completes, one still waiting for a writer is cancelled. The
    // number of bytes it added.
    DWORD finish_pending() {
        if (!pending_) return 0;
        pending_ = false;
        ::CancelIoEx(pipe_, &overlapped_);
        DWORD n = 0;
        if (!::GetOverlappedResult(pipe_, &overlapped_, &n, TRUE)) {
            if (::GetLastError() != ERROR_OPERATION_ABORTED) open_ = false;
            return 0;
        }
        sink_.append(buffer_.data(), n);
        return n;
    }

    HANDLE pipe_;
    std::string& sink_;
    win::Handle event_;
    OVERLAPPED overlapped_{};
    std::array<char, 16384> buffer_{};
    bool pending_ = false;
    bool open_ = false;
};

void terminate_tree(HANDLE job, HANDLE process) {
    if (job != nullptr && ::TerminateJobObject(job, 1)) return;
    ::TerminateProcess(process, 1);
}

}  // namespace

tarnevo::Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    auto out = make_child_pipe();
    if (!out) return tarnevo::fail(out.error());
    auto err = make_child_pipe();
    if (!err) return tarnevo::fail(err.error());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::Handle empty_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                          OPEN_EXISTING, 0, nullptr));
    if (!empty_input) return tarnevo::fail(last_os_error_text());

    // Only the three standard handles, so that pipes of children started at
    // the same time elsewhere do not leak into this one and keep those pipes
    // open. Should the list fail, the child still runs, inheriting more.
    auto inherit_only = win::InheritList::create({empty_input.get(), out->write.get(), err->write.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = empty_input.get();
    startup.StartupInfo.hStdOutput = out->write.get();
    startup.StartupInfo.hStdError = err->write.get();
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (inherit_only) {
        startup.lpAttributeList = inherit_only->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    std::wstring cmdline = build_command_line(program, args);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup.StartupInfo, &started)) {
        return tarnevo::fail(last_os_error_text());
    }
    win::Handle process(started.hProcess);
    win::Handle thread(started.hThread);
    // Our copies of the child's ends must go, or the pipes never report EOF.
    out->write.reset();
    err->write.reset();
    empty_input.reset();

    // The child starts suspended so that it is in the job before it can start
    // children of its own; the job lets a time-out end the whole tree.
    win::Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
    thread.reset();

    CapturedRun run;
    PipeReader out_reader(out->read.get(), run.out);
    PipeReader err_reader(err->read.get(), run.err);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    // The run ends with the child, not with its pipes: whatever it started
    // may hold them open for as long as it lives.
    while (!exited) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) break;

        std::array<HANDLE, 3> waits{};
        std::array<PipeReader*, 3> readers{};
        DWORD count = 0;
        for (PipeReader* reader : {&out_reader, &err_reader}) {
            if (!reader->open()) continue;
            readers[count] = reader;
            waits[count++] = reader->event();
        }
        waits[count++] = process.get();
        const DWORD wait_ms = static_cast<DWORD>(std::min<long long>(remaining.count() + 1, INFINITE - 1));
        const DWORD signalled = ::WaitForMultipleObjects(count, waits.data(), FALSE, wait_ms);
        if (signalled == WAIT_TIMEOUT) continue;
        if (signalled >= WAIT_OBJECT_0 + count) break;
        const DWORD index = signalled - WAIT_OBJECT_0;
        if (readers[index] != nullptr) {
            readers[index]->on_signalled();
        } else {
            exited = true;
        }
    }

    if (!exited) {
        terminate_tree(job.get(), process.get());
        ::WaitForSingleObject(process.get(), INFINITE);
        return tarnevo::fail("timed out");
    }
    // What the child wrote is in the pipes by now; what it started is left
    // alone, and what that writes later is not the child's output.
    out_reader.drain();
    err_reader.drain();
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    run.exit_code = static_cast<int>(code);
    return run;
}

tarnevo::Status start_detached(const std::string& program, const std::vector<std::string>& args,
                               bool no_window, const std::filesystem::path& working_folder) {
    std::wstring cmdline = build_command_line(program, args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const wchar_t* folder = working_folder.empty() ? nullptr : working_folder.c_str();
    if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, no_window ? CREATE_NO_WINDOW : 0,
                          nullptr, folder, &startup, &started)) {
        return tarnevo::fail(last_os_error_text());
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return {};
}

long long current_process_id() {
    return static_cast<long long>(::GetCurrentProcessId());
}

ScriptCall hidden_script_call(const HiddenScript& script) {
    return ScriptCall{win::powershell_path(),
                      {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
                       powershell_encoded_command(script.powershell)}};
}

tarnevo::Status start_hidden_script(const HiddenScript& script) {
    const ScriptCall call = hidden_script_call(script);
    return start_detached(call.program, call.args, true, temp_folder());
}

}  // namespace tarnevo::host
