#include "host/posix/cgroup.hpp"

#include <charconv>

namespace tarnevo::host::posix {

namespace {

// Calls `visit` with each line, without its line feed.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The next blank-separated field of `line`, removed from it.
std::string_view next_field(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// mountinfo writes blanks, tabs, line feeds and backslashes of a path as
// three octal digits after a backslash.
std::string unescape_octal(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto is_octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2) &&
            is_octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup) {
    std::optional<std::string> path;
    for_each_line(proc_self_cgroup, [&](std::string_view line) {
        if (!path && line.starts_with("0::/")) path = std::string(line.substr(3));
    });
    return path;
}

std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo) {
    std::optional<std::string> mount_point;
    for_each_line(mountinfo, [&](std::string_view line) {
        if (mount_point) return;
        // id, parent, device, root, mount point, options, optional fields,
        // "-", then the file system type.
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) return;
        std::string_view after = line.substr(separator + 3);
        if (next_field(after) != "cgroup2") return;
        std::string_view before = line.substr(0, separator);
        for (int skipped = 0; skipped < 3; ++skipped) next_field(before);
        // A mount of a sub-tree would shift every path read from /proc/self/cgroup.
        if (next_field(before) != "/") return;
        const std::string_view target = next_field(before);
        if (!target.empty()) mount_point = unescape_octal(target);
    });
    return mount_point;
}

std::optional<bool> cgroup_populated(std::string_view events) {
    std::optional<bool> populated;
    for_each_line(events, [&](std::string_view line) {
        if (line == "populated 0") populated = false;
        if (line == "populated 1") populated = true;
    });
    return populated;
}

std::vector<pid_t> cgroup_pids(std::string_view procs) {
    std::vector<pid_t> pids;
    for_each_line(procs, [&](std::string_view line) {
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (error == std::errc() && end == line.data() + line.size() && pid > 0) pids.push_back(pid);
    });
    return pids;
}

}  // namespace tarnevo::host::posix
