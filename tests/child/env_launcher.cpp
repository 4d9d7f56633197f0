// Starts a program with an environment of its own:
//
//   env_launcher [--no-wait] NAME=VALUE... -- PROGRAM ARGS...
//
// Wine sets LOCALAPPDATA, APPDATA and USERPROFILE afresh from the Unix side
// for a program started from there, but keeps the block a Windows parent
// passes. So a test (or a person at a shell) points the installer's folders
// into a folder of its own through this Windows parent. The launcher's own
// variables are copied and the given ones replace or join them. It waits and
// ends with the program's exit code; with --no-wait it ends with 0 once the
// program has started. 127 means the program could not be started, 126 that
// the command line was wrong.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cwchar>
#include <map>
#include <string>
#include <string_view>

#include "host/win/quote.hpp"

namespace {

constexpr int USAGE_EXIT = 126;
constexpr int NOT_STARTED_EXIT = 127;

// Windows compares variable names without regard to case.
struct NameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
};

// Names such as "=C:" (a drive's current folder) start with '='.
bool split_entry(std::wstring_view entry, std::wstring& name, std::wstring& value) {
    const std::size_t equals = entry.find(L'=', 1);
    if (equals == std::wstring_view::npos) return false;
    name = entry.substr(0, equals);
    value = entry.substr(equals + 1);
    return true;
}

}  // namespace

int main() {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr) return USAGE_EXIT;

    std::map<std::wstring, std::wstring, NameLess> variables;
    if (wchar_t* own = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            std::wstring name, value;
            if (split_entry(entry, name, value)) variables[name] = value;
        }
        ::FreeEnvironmentStringsW(own);
    }

    bool wait = true;
    int at = 1;
    if (at < count && std::wstring_view(args[at]) == L"--no-wait") {
        wait = false;
        ++at;
    }
    for (; at < count && std::wstring_view(args[at]) != L"--"; ++at) {
        std::wstring name, value;
        if (!split_entry(args[at], name, value)) return USAGE_EXIT;
        variables[name] = value;
    }
    if (at + 1 >= count) return USAGE_EXIT;  // no "--", or nothing after it

    std::wstring command_line;
    for (int i = at + 1; i < count; ++i) {
        if (i > at + 1) command_line += L' ';
        tarnevo::host::append_quoted_arg(command_line, args[i]);
    }
    // Windows wants the block sorted by name.
    std::wstring block;
    for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
    block += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const BOOL ok = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &started);
    ::LocalFree(args);
    if (!ok) return NOT_STARTED_EXIT;
    ::CloseHandle(started.hThread);
    DWORD code = 0;
    if (wait) {
        ::WaitForSingleObject(started.hProcess, INFINITE);
        ::GetExitCodeProcess(started.hProcess, &code);
    }
    ::CloseHandle(started.hProcess);
    return static_cast<int>(code);
}
