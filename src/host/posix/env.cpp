#include "host/env.hpp"

#include <cstdlib>

#include "host/text.hpp"

namespace tarnevo::host {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

void set_env(const char* name, const char* value_or_null) {
    if (value_or_null == nullptr) {
        ::unsetenv(name);
    } else {
        ::setenv(name, value_or_null, 1);
    }
}

}  // namespace tarnevo::host
