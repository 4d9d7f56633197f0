/*
 * Joins message and code into one text: "Denied" with 5 gives "Denied (os error 5)".
 */
#include "host/os_error.hpp"

namespace tarnevo::host {

std::string compose_os_error(std::string_view system_message, long long code) {
    std::string text(system_message);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

}  // namespace tarnevo::host
