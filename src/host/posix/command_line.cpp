/*
 * Copies the argv strings, program name included, into owned strings.
 */
#include "host/command_line.hpp"

namespace tarnevo::host {

std::vector<std::string> command_line_args(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tarnevo::host
