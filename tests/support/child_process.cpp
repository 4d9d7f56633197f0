/*
 * Launches a program with the test's environment plus overrides and collects its exit code, once
 * for Windows and once for POSIX systems. Each constructor merges the environment, starts the
 * child and leaves the outcome in Impl, where started() finds it. A refused launch is not thrown,
 * so callers check started() before they use pid() or wait(). The destructor kills and collects a
 * child that is still running.
 */
#include "support/child_process.hpp"

#include "support/process_watch.hpp"

#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace tarnevo::test {

#ifdef _WIN32

namespace {
// The first call has no output buffer and returns the number of UTF-16 units needed; the second
// fills them in. The size is passed explicitly, so no terminator is counted: "abc" gives 3, and an
// empty string stays empty.
std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
}  // namespace

struct ChildProcess::Impl {
    PROCESS_INFORMATION pi{};
    // Only when this is true does pi hold handles that the destructor must close.
    bool started = false;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
    std::wstring cmdline = L"\"" + widen(program) + L"\"";
    for (const auto& a : args) cmdline += L" \"" + widen(a) + L"\"";  // tests pass plain arguments
    // The child's own block, so the test's environment is never changed
    // under its other threads. Windows compares names without case.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> block(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    if (wchar_t* own = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            const auto equals = text.find(L'=', 1);  // names such as "=C:" start with '='
            if (equals != std::wstring::npos) block.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        FreeEnvironmentStringsW(own);
    }
    // Assignment replaces the value but keeps the key's first spelling: an override of PATH lands
    // on an inherited "Path" instead of adding a second entry.
    for (const auto& [k, v] : env) block[widen(k)] = widen(v);
    // Windows expects one run of name=value strings, each ended by a null, with one more null
    // after the last: A=1, null, B=2, null, null.
    std::wstring environment;
    for (const auto& [k, v] : block) environment += k + L"=" + v + L'\0';
    environment += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    impl_->started =
        CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), nullptr, &si, &impl_->pi) != 0;
}

ChildProcess::~ChildProcess() {
    if (!impl_->started) return;
    // A wait of zero only asks whether the child still runs. Termination is asynchronous, so the
    // second wait gives it up to ten seconds to take effect.
    if (WaitForSingleObject(impl_->pi.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(impl_->pi.hProcess, 1);
        WaitForSingleObject(impl_->pi.hProcess, 10000);
    }
    CloseHandle(impl_->pi.hThread);
    CloseHandle(impl_->pi.hProcess);
}

bool ChildProcess::started() const {
    return impl_->started;
}

long long ChildProcess::pid() const {
    return impl_->pi.dwProcessId;
}

// The process handle stays signalled after the exit, so later calls return the same code again. A
// limit of zero polls.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(impl_->pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(impl_->pi.hProcess, &code);
    return static_cast<int>(code);
}

#else

struct ChildProcess::Impl {
    pid_t pid = -1;
    // Set once waitpid has collected the child. From then on the system may give the pid to
    // another process, so neither wait() nor the destructor uses it again.
    std::optional<int> status;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    // These pointers lead into env_strings, which must not change until the spawn has returned;
    // argv depends on argv_strings in the same way.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The pid is unspecified after a failed spawn, so it goes back to -1, which started() and the
    // destructor read as no child.
    if (posix_spawn(&impl_->pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        impl_->pid = -1;
}

ChildProcess::~ChildProcess() {
    if (impl_->pid <= 0 || impl_->status) return;
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows comes to an end
    // and leaves no zombie.
    kill(impl_->pid, SIGKILL);
    int status = 0;
    waitpid(impl_->pid, &status, 0);
}

bool ChildProcess::started() const {
    return impl_->pid > 0;
}

long long ChildProcess::pid() const {
    return impl_->pid;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (impl_->status) return impl_->status;
    wait_until(
        [&] {
            int status = 0;
            if (waitpid(impl_->pid, &status, WNOHANG) != impl_->pid) return false;
            // An exit with 3 gives 3; a death by signal 9 gives 128 + 9 = 137, as a shell reports
            // it.
            impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return impl_->status;
}

#endif

}  // namespace tarnevo::test
