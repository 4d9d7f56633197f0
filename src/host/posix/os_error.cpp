#include "host/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarnevo::host {

namespace {

// strerror_r comes in two shapes; overloads pick whichever the C library has.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* message_of(const char* result, const char*) {
    return result;
}

}  // namespace

std::string os_error_text(long long code) {
    char buffer[256] = {};
    const char* message = message_of(::strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
    return compose_os_error(message, code);
}

std::string last_os_error_text() {
    return os_error_text(errno);
}

std::string error_code_text(const std::error_code& ec) {
    // errno values, whichever category holds them.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace tarnevo::host
