#pragma once
// Operating-system failures travel as text: the system's message for the
// code, then " (os error {code})".

#include <string>
#include <string_view>
#include <system_error>

namespace tarnevo::host {

std::string os_error_text(long long code);

// The calling thread's last error (GetLastError on Windows, errno elsewhere).
std::string last_os_error_text();

// The text of a failure std::filesystem reports: the system's own message
// and code where the error holds one, else the library's message.
std::string error_code_text(const std::error_code& ec);

// The shared wording around a system message.
std::string compose_os_error(std::string_view system_message, long long code);

}  // namespace tarnevo::host
