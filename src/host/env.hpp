#pragma once
// Environment variables as UTF-8 text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnevo::host {

// The value when the variable is set and holds valid Unicode; a value that
// cannot be represented as UTF-8 counts as unset, so callers fall back the
// same way they would for a missing variable.
std::optional<std::string> get_env(const char* name);

// Sets the variable for this process, or removes it when value_or_null is null.
// Meant for tests and start-up; it is not synchronised with concurrent readers.
void set_env(const char* name, const char* value_or_null);

// The process's variables as name and value, in the order the system lists
// them. On Windows, text that is not valid Unicode has its invalid parts
// replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> environment_variables();

// Splits one "name=value" entry at its first '=' after the first character:
// Windows keeps per-drive folders in hidden variables such as "=C:=C:\dir".
// None for an entry without such a '='.
std::optional<std::pair<std::string, std::string>> split_env_entry(std::string_view entry);

}  // namespace tarnevo::host
