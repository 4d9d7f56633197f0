/*
 * Returns the given name unchanged, without checking that such a program exists.
 */
#include "host/program_lookup.hpp"

namespace tarnevo::host {

std::optional<std::string> locate_program(const std::string& program) {
    return program;
}

}  // namespace tarnevo::host
