#pragma once

#include <string_view>

namespace tarnevo::host {

// Writes the bytes unchanged (no line-ending translation) to the process's
// standard output or error, when it has one.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

}  // namespace tarnevo::host
