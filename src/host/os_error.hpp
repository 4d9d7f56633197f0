#pragma once
// Operating-system failures travel as text: the system's message for the
// code, then " (os error {code})".

#include <string>
#include <string_view>

namespace tarnevo::host {

std::string os_error_text(long long code);

// The calling thread's last error (GetLastError on Windows, errno elsewhere).
std::string last_os_error_text();

// The shared wording around a system message.
std::string compose_os_error(std::string_view system_message, long long code);

}  // namespace tarnevo::host
