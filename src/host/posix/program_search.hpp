#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnevo::host::posix {

// The file exec would run for `program`: a name holding a slash as it is,
// otherwise the first executable regular file of that name in PATH.
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace tarnevo::host::posix
