#include "host/env.hpp"

#include <windows.h>

#include "host/win/wide.hpp"

namespace tarnevo::host {

std::optional<std::string> get_env(const char* name) {
    const std::wstring wide_name = win::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // 0 is either "not set" or an empty value; only the last error tells.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::narrow_strict(value);
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

void set_env(const char* name, const char* value_or_null) {
    const std::wstring wide_name = win::widen(name);
    if (value_or_null == nullptr) {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), win::widen(value_or_null).c_str());
    }
}

std::vector<std::pair<std::string, std::string>> environment_variables() {
    std::vector<std::pair<std::string, std::string>> variables;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return variables;
    // The block is a run of NUL-terminated entries ended by an empty one.
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        if (auto variable = split_env_entry(win::narrow(text))) variables.push_back(std::move(*variable));
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return variables;
}

}  // namespace tarnevo::host
