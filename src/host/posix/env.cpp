/*
 * Reads, changes and lists the environment of this process, handing out copies, so later changes
 * do not affect earlier results.
 */
#include "host/env.hpp"

#include <unistd.h>  // environ

#include <cstdlib>

#include "base/text.hpp"

namespace tarnevo::host {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 looks like an unset variable to the caller.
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

std::vector<std::pair<std::string, std::string>> environment_variables() {
    std::vector<std::pair<std::string, std::string>> variables;
    // environ itself can be null, for instance after clearenv.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (auto variable = split_env_entry(*entry)) variables.push_back(std::move(*variable));
    }
    return variables;
}

}  // namespace tarnevo::host
