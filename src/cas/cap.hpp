#pragma once
// The size cap of the cache folder as a rule over a listing, so that the
// order of deletion and the handling of undeletable files can be tested
// without a file system that can lock files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace tarnevo::cas {

struct CapEntry {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::filesystem::file_time_type last_write{};
};

// Adds and subtracts without wrapping: the total is only ever compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);

// Deletes entries, oldest first (ties in listing order), until their total
// is at most `max_bytes`. An entry `remove` fails on is skipped and its size
// still counts. Returns the total that is left.
std::uint64_t evict_to_cap(std::vector<CapEntry> entries, std::uint64_t max_bytes,
                           const std::function<bool(const std::filesystem::path&)>& remove);

// The regular files directly in `root`, judged by their own attributes:
// links and folders are never listed, so the cap never deletes through a
// link. Unreadable entries are skipped; an unreadable folder lists nothing.
std::vector<CapEntry> list_cap_entries(const std::filesystem::path& root);

}  // namespace tarnevo::cas
