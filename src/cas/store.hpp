#pragma once
// The content-addressed asset store: what it knows of itself and its LAN peers.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace tarnevo {

struct LanPeer {
    std::string addr;  // "ip:port" of the peer's asset server; equal to its key
    std::set<std::string> assets;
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

}  // namespace tarnevo
