#pragma once

#include <string>
#include <vector>

namespace tarnevo::host {

// The process's arguments as UTF-8, the program path first. On Windows they
// come from the wide command line, so argv is not used there.
std::vector<std::string> command_line_args(int argc, char** argv);

}  // namespace tarnevo::host
