/*
 * Splits an environment entry into copies of its name and value; the name always has at least one
 * character.
 */
#include "host/env.hpp"

namespace tarnevo::host {

std::optional<std::pair<std::string, std::string>> split_env_entry(std::string_view entry) {
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))};
}

}  // namespace tarnevo::host
