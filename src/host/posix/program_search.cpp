/*
 * Resolves a program name to an executable file by walking PATH in order, stopping at the first
 * match. locate_program offers the same search with the result as a string.
 */
#include "host/posix/program_search.hpp"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "host/env.hpp"
#include "host/program_lookup.hpp"

namespace tarnevo::host::posix {

namespace {

bool is_executable_file(const std::filesystem::path& path) {
    // Folders pass the X_OK test too when they can be searched, so the file type is checked first.
    // The error code keeps a missing path from throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (!is_executable_file(program)) return std::nullopt;
        return std::filesystem::path(program);
    }
    // The same default as the C library's exec functions when PATH is unset.
    const std::string search = get_env("PATH").value_or("/bin:/usr/bin");
    std::string_view rest = search;
    for (;;) {
        // With "/a::/b" the rounds see "/a", then an empty entry, then "/b", where no colon is
        // left and the whole rest is taken. A trailing colon yields one last empty entry.
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty entry means the current folder.
        const auto candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace tarnevo::host::posix

namespace tarnevo::host {

std::optional<std::string> locate_program(const std::string& program) {
    auto found = posix::find_program(program);
    if (!found) return std::nullopt;
    return found->native();
}

}  // namespace tarnevo::host
