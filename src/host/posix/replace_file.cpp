#include "host/atomic_file.hpp"
#include "host/os_error.hpp"

#include <cstdio>

namespace tarnevo::host {

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

}  // namespace tarnevo::host
