/*
 * Maps digests to files in one flat folder and back. Content gets its final name only after its
 * digest matches, and only through host::replace_file, so a reader can resolve a path and open it
 * without taking the store's mutex. That mutex is needed here for the size cap alone, as the root
 * never changes.
 */
#include "cas/store.hpp"

#include "cas/cap.hpp"
#include "cas/digest.hpp"
#include "host/atomic_file.hpp"
#include "host/crypto.hpp"
#include "host/folders.hpp"
#include "host/os_error.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace tarnevo::cas {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_cas_path(const CasStore& store, std::string_view digest) {
    auto lowered = cas::digest_from_text(digest);
    if (!lowered) return std::nullopt;
    // The checked digest is joined, not the caller's text, so separators or dots sent by a peer
    // can't lead out of the root.
    return store.root / (*lowered + ".bin");
}

std::vector<std::string> list_cached_hashes(const fs::path& root) {
    std::vector<std::string> hashes;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return hashes;
    // An error while advancing ends the loop and keeps the digests found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // status() follows links: a link to an asset announces that asset.
        const fs::file_status status = it->status(entry_ec);
        if (entry_ec || !fs::is_regular_file(status)) continue;
        if (auto digest = cas::digest_from_file_name(it->path().filename()))
            hashes.push_back(std::move(*digest));
    }
    std::stable_sort(hashes.begin(), hashes.end());
    return hashes;
}

namespace {

Status check_digest(std::string_view actual, std::string_view expected) {
    if (actual == expected) return {};
    return fail("sha256 mismatch: expected " + std::string(expected) + ", got " + std::string(actual));
}

}  // namespace

fs::path new_part_file(const fs::path& folder) {
    // A random name per writer keeps two downloads of one digest apart.
    return folder / ("part-" + host::uuid_v4_hex().substr(0, 6));
}

Status store_verified(const fs::path& target, std::string_view bytes, std::string_view expected_digest) {
    if (Status matches = check_digest(host::sha256_hex(bytes), expected_digest); !matches) return matches;
    const fs::path folder = target.parent_path();
    if (!folder.empty()) {
        if (Status made = host::create_folder_tree(folder); !made) return made;
    }
    // Made beside the target, so the replacement stays within one folder.
    const fs::path temp = new_part_file(folder);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(host::last_os_error_text());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushed before the check, or a full disk could go unnoticed until the destructor, which
        // reports nothing.
        out.flush();
        if (!out) return fail(host::last_os_error_text());
    }
    return host::replace_file(temp, target);
}

Status store_verified_file(const fs::path& part_file, std::string_view actual_digest, const fs::path& target,
                           std::string_view expected_digest) {
    // A mismatch and a failed replacement share the cleanup below; the cleanup's own error is
    // dropped so the caller sees the first one.
    Status stored = check_digest(actual_digest, expected_digest);
    if (stored) stored = host::replace_file(part_file, target);
    if (!stored) {
        std::error_code ignored;
        fs::remove(part_file, ignored);
    }
    return stored;
}

void enforce_cas_cap(CasStore& store) {
    std::uint64_t max_bytes = 0;
    {
        std::lock_guard lock(store.mutex);
        max_bytes = store.max_bytes;
    }
    // File work runs without the lock so the beacon and the fetch chain never wait on a disk scan.
    cas::evict_to_cap(cas::list_cap_entries(store.root), max_bytes, [](const fs::path& p) {
        std::error_code ec;
        return fs::remove(p, ec) && !ec;
    });
}

}  // namespace tarnevo::cas
