/*
 * Lists the plain files of a folder and picks which to delete, oldest first, until their sizes fit
 * a limit. The deletion itself is the caller's callback, and its result decides whether a file's
 * size leaves the running total.
 */
#include "cas/cap.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace tarnevo::cas {

namespace fs = std::filesystem;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Comparing with max - b avoids forming a sum that would wrap: for a = max and b = 1, a
    // exceeds max - 1, so max is returned.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::uint64_t evict_to_cap(std::vector<CapEntry> entries, std::uint64_t max_bytes,
                           const std::function<bool(const fs::path&)>& remove) {
    std::uint64_t total = 0;
    for (const CapEntry& e : entries) total = saturating_add(total, e.size);
    if (total <= max_bytes) return total;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CapEntry& a, const CapEntry& b) { return a.last_write < b.last_write; });
    for (const CapEntry& e : entries) {
        if (total <= max_bytes) break;
        // With sizes 60, 50 and 40 and a limit of 100, removing the 60 leaves 90 and ends the
        // loop; if that fails, the total stays 150 and the 50 goes next.
        if (remove(e.path)) total = saturating_sub(total, e.size);
    }
    return total;
}

std::vector<CapEntry> list_cap_entries(const fs::path& root) {
    std::vector<CapEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // A separate error code keeps one unreadable entry from ending the whole walk.
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec || fs::is_symlink(status) || fs::is_directory(status)) continue;
        CapEntry e;
        e.path = it->path();
        const std::uintmax_t size = it->file_size(entry_ec);
        if (entry_ec) continue;
        e.size = size;
        e.last_write = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace tarnevo::cas
