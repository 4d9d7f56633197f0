#include "host/os_error.hpp"

#include <windows.h>

#include "host/win/wide.hpp"

namespace tarnevo::host {

std::string os_error_text(long long code) {
    wchar_t buffer[2048];
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (n == 0) return compose_os_error("Unknown error", code);
    // The message table ends each text with a line break; the period stays.
    while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) --n;
    return compose_os_error(win::narrow(std::wstring_view(buffer, n)), code);
}

std::string last_os_error_text() {
    return os_error_text(::GetLastError());
}

std::string error_code_text(const std::error_code& ec) {
    // The system category holds the system's codes; the generic one holds
    // the C runtime's errno values, which are no system codes.
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    return ec.message();
}

}  // namespace tarnevo::host
