#pragma once
// The asset beacon: what a desk broadcasts about the assets it holds and how
// a received one updates the peer table. Pure functions over bytes and
// tables; the sockets and loops around them live elsewhere.

#include "cas/peer_freshness.hpp"
#include "cas/store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnevo::cas {

inline constexpr std::string_view CAS_BEACON_MAGIC = "tarnevo_cas_v1";
inline constexpr std::uint16_t CAS_BEACON_PORT = 41975;
inline constexpr std::uint16_t LAN_ASSET_PORT = 41974;
inline constexpr std::size_t CAS_BEACON_MAX_ASSETS = 64;
inline constexpr std::size_t CAS_BEACON_BUFFER_BYTES = 8192;

// The peer table is only pruned once it is this large, and then only of
// peers silent for at least PEER_PRUNE_AGE_SECS, far longer than any reader
// considers a peer fresh.
inline constexpr std::size_t PEER_TABLE_PRUNE_ABOVE = 1024;
inline constexpr std::uint64_t PEER_PRUNE_AGE_SECS = 600;
// Beacons name their own port, so one LAN host can pose as any number of
// peers within seconds. The table never holds more than this many entries:
// a new sender takes the place of the one heard longest ago. With at most
// CAS_BEACON_MAX_ASSETS digests of 32 bytes each, an entry costs about
// 2.3 KB, so a full table stays under 5 MiB whatever the LAN sends.
inline constexpr std::size_t PEER_TABLE_HARD_LIMIT = 2048;

// The datagram for a cache listing (sorted ascending): compact JSON, keys in
// byte order, the first 64 digests only. None when there is nothing to say.
std::optional<std::string> build_cas_beacon(std::string_view cafe_id,
                                            const std::vector<std::string>& cached_hashes,
                                            std::uint16_t asset_port = LAN_ASSET_PORT);

// What one received beacon says, before the café is compared.
struct BeaconHeard {
    std::string cafe_id;
    std::string addr;  // source IP, ':' and the announced asset port
    DigestSet assets;  // the first CAS_BEACON_MAX_ASSETS valid digests announced
};

// None for anything that is not one of our beacons. `source_ip` is the text
// of the datagram's source address; its source port plays no part.
std::optional<BeaconHeard> parse_cas_beacon(std::string_view datagram, std::string_view source_ip);

using PeerTable = std::unordered_map<std::string, LanPeer>;

// Replaces the sender's entry whole when the beacon comes from our own café
// (exact bytes; a desk without a café id accepts none). Returns whether the
// table changed. A new sender finding PEER_TABLE_HARD_LIMIT entries, even
// after pruning, replaces the entry heard longest ago.
bool record_beacon(PeerTable& peers, std::string_view own_cafe_id, BeaconHeard heard, std::uint64_t now);

// Drops entries silent for PEER_PRUNE_AGE_SECS or more while the table holds
// more than PEER_TABLE_PRUNE_ABOVE entries.
void prune_peer_table(PeerTable& peers, std::uint64_t now);

}  // namespace tarnevo::cas
