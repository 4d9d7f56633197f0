#pragma once
// Environment variables as UTF-8 text.

#include <optional>
#include <string>

namespace tarnevo::host {

// The value when the variable is set and holds valid Unicode; a value that
// cannot be represented as UTF-8 counts as unset, so callers fall back the
// same way they would for a missing variable.
std::optional<std::string> get_env(const char* name);

// Sets the variable for this process, or removes it when value_or_null is null.
// Meant for tests and start-up; it is not synchronised with concurrent readers.
void set_env(const char* name, const char* value_or_null);

}  // namespace tarnevo::host
