#pragma once
// The content-addressed asset store: what it knows of itself and its LAN peers.

#include "base/result.hpp"
#include "cas/digest.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnevo::cas {

struct LanPeer {
    std::string addr;  // "ip:port" of the peer's asset server; equal to its key
    DigestSet assets;  // at most the CAS_BEACON_MAX_ASSETS of one beacon
    std::uint64_t last_seen = 0;
};

inline constexpr std::uint64_t CAS_MAX_BYTES = 21474836480ULL;  // 20 GiB

struct CasStore {
    CasStore(std::filesystem::path root, std::string cafe_id, std::string auth_hash)
        : root(std::move(root)), cafe_id(std::move(cafe_id)), auth_hash(std::move(auth_hash)) {}

    const std::filesystem::path root;  // fixed at construction, read without the lock

    std::mutex mutex;  // guards everything below; never held with the main state mutex
    std::string cafe_id;
    std::string auth_hash;  // SHA-256 hex of the plain auth token: the LAN proof key
    std::unordered_map<std::string, LanPeer> peers;
    std::uint64_t max_bytes = CAS_MAX_BYTES;
    std::uint64_t local_hits = 0;
    std::uint64_t lan_hits = 0;
    std::uint64_t wan_downloads = 0;
};

// The `.bin` path of a digest (upper-case hex accepted), or none for any
// other text. Touches no file, so it is safe on names sent by peers.
std::optional<std::filesystem::path> resolve_cas_path(const CasStore& store, std::string_view digest);

// The sorted lower-case digests of the regular files (links followed) in the
// cache folder. A digest held under two extensions is listed twice. An
// unreadable folder lists nothing.
std::vector<std::string> list_cached_hashes(const std::filesystem::path& root);

// Writes `bytes` at `target` only when they hash to `expected_digest`; the
// bytes go to a temporary name first so the final name never shows a partial
// asset. A temporary left by a failed write stays for the cap to remove.
Status store_verified(const std::filesystem::path& target, std::string_view bytes,
                      std::string_view expected_digest);

// The same for content already on disk: `part_file`, whose SHA-256 is
// `actual_digest`, becomes `target` only when that matches `expected_digest`.
// A refused or failed part file is removed.
Status store_verified_file(const std::filesystem::path& part_file, std::string_view actual_digest,
                           const std::filesystem::path& target, std::string_view expected_digest);

// A fresh temporary name for content on its way into the cache folder.
std::filesystem::path new_part_file(const std::filesystem::path& folder);

// Deletes the oldest files in the cache folder until it fits `max_bytes`.
void enforce_cas_cap(CasStore& store);

}  // namespace tarnevo::cas
