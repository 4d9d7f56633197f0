#pragma once
// Turning an asset digest into a verified file on disk: from the desk's own
// cache, from a café neighbour that announced it, or from the internet.

#include "base/result.hpp"
#include "cas/beacon.hpp"
#include "cas/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::net {
class HttpClient;
}

namespace tarnevo::cas {

inline constexpr std::string_view CAS_AUTH_HEADER = "x-tarnevo-cas-auth";
// The same on every desk: the asset server recomputes the proof with its own copy.
inline constexpr std::string_view CAS_PROOF_TAG = "tarnevo-lan-cas";

// The LAN part of one fetch, across every peer tried: past it the fetch goes
// on to the internet. Without it, each peer announced by one LAN host that
// accepts and never answers would cost its own full request time-out.
inline constexpr std::chrono::seconds LAN_FETCH_BUDGET{60};

// The proof a desk presents for an asset: equal on two desks exactly when
// they share the café id and the sign-in token's hash.
std::string cas_auth_digest(std::string_view cafe_id, std::string_view digest, std::string_view proof_key);

// Whether a proof key is that of a signed-out desk: none, or the hash of the
// empty token. Its proofs are made of public values (the café id is in every
// beacon), so such a desk neither serves nor asks its neighbours.
bool is_signed_out_key(std::string_view proof_key);

// Walks the peer table from `position`, returning the next fresh peer that
// announced `digest` (lower case), or none at the end of the table.
std::optional<std::string> next_peer_holding(PeerTable::const_iterator& position,
                                             PeerTable::const_iterator end, std::uint64_t now,
                                             std::string_view digest);

struct FetchedAsset {
    std::filesystem::path path;
    std::string_view source;  // "local_cas", "lan_peer" or "wan"
};

// Peers are tried one after another, within `lan_budget` all together, then
// the URL; a failed peer is passed over silently. A signed-out desk asks no
// peer. The error texts are the ones task failures report.
boost::asio::awaitable<Result<FetchedAsset>> cas_fetch_asset(
    net::HttpClient& client, CasStore& store, std::string digest, std::string url,
    std::chrono::milliseconds lan_budget = LAN_FETCH_BUDGET);

}  // namespace tarnevo::cas
