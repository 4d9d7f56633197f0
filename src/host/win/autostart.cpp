/*
 * Switches the program's start at sign-in on or off through one value under the current user's Run
 * key, and tells whether that value is there. Both functions share the key path and value name, so
 * they must keep naming the same entry.
 */
#include "host/autostart.hpp"

#include <windows.h>

#include "host/os_error.hpp"
#include "host/win/wide.hpp"

namespace tarnevo::host {

namespace {

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t VALUE_NAME[] = L"TarnevoCafe";

}  // namespace

tarnevo::Status toggle_autostart(bool enable, const std::string& exe_path) {
    HKEY key = nullptr;
    // Opens the key or creates a missing one, so this also succeeds for a user without a Run key.
    const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_SET_VALUE, nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) return tarnevo::fail(os_error_text(opened));
    if (!enable) {
        // A value that is not there is what disabling wants anyway.
        ::RegDeleteValueW(key, VALUE_NAME);
        ::RegCloseKey(key);
        return {};
    }
    const std::wstring value = win::widen(autostart_command_line(exe_path));
    // The size is in bytes and includes the terminating NUL: 10 characters give (10 + 1) * 2 = 22.
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    const LSTATUS set =
        ::RegSetValueExW(key, VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    ::RegCloseKey(key);
    if (set != ERROR_SUCCESS) return tarnevo::fail(os_error_text(set));
    return {};
}

bool autostart_value_exists() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    // With no buffers passed, this asks only whether the value exists; its command line is not
    // compared.
    const LSTATUS found = ::RegQueryValueExW(key, VALUE_NAME, nullptr, nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return found == ERROR_SUCCESS;
}

}  // namespace tarnevo::host
