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

}  // namespace tarnevo::host
