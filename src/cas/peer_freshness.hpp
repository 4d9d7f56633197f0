#pragma once
// When an entry of the peer table counts as fresh. Entries are not removed
// when they fall silent (only a large table drops its longest-silent ones):
// each reader judges freshness from `last_seen` when it reads.
// The two readers word their rules differently (the fetch chain asks peers
// heard at most 45 s ago, the state document counts peers heard less than
// 46 s ago), so both are named here, side by side. On whole seconds they
// agree: a peer the state document counts is one a fetch would ask.

#include <cstdint>

namespace tarnevo::cas {

// The fetch chain asks a peer while its last beacon is at most this old.
inline constexpr std::uint64_t PEER_FRESH_SECS = 45;
// The state document's `lan_peers` counts a peer heard less than this long ago.
inline constexpr std::uint64_t LAN_PEER_FRESH_SECS = 46;
static_assert(LAN_PEER_FRESH_SECS == PEER_FRESH_SECS + 1, "both readers must see the same peers as fresh");

// Seconds since a peer's last beacon. A clock set back makes a beacon look
// like it came from the future: it counts as just heard.
constexpr std::uint64_t peer_age_secs(std::uint64_t last_seen, std::uint64_t now) {
    return last_seen > now ? 0 : now - last_seen;
}

constexpr bool fresh_for_fetch(std::uint64_t last_seen, std::uint64_t now) {
    return peer_age_secs(last_seen, now) <= PEER_FRESH_SECS;
}

constexpr bool counts_as_lan_peer(std::uint64_t last_seen, std::uint64_t now) {
    return peer_age_secs(last_seen, now) < LAN_PEER_FRESH_SECS;
}

}  // namespace tarnevo::cas
