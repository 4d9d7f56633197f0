#include "cas/beacon.hpp"

#include "cas/digest.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

#include <algorithm>

namespace tarnevo::cas {

std::optional<std::string> build_cas_beacon(std::string_view cafe_id,
                                            const std::vector<std::string>& cached_hashes,
                                            std::uint16_t asset_port) {
    // A desk without a café or without assets has nothing a peer could use.
    if (cafe_id.empty() || cached_hashes.empty()) return std::nullopt;
    json::Array assets;
    const std::size_t n = std::min(cached_hashes.size(), CAS_BEACON_MAX_ASSETS);
    assets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) assets.emplace_back(cached_hashes[i]);
    json::Object beacon;
    beacon.emplace("assets", std::move(assets));
    beacon.emplace("cafe_id", std::string(cafe_id));
    beacon.emplace("magic", CAS_BEACON_MAGIC);
    beacon.emplace("port", asset_port);
    // The value tree's map already orders the keys by their bytes.
    json::Writer writer(json::Style::compact);
    writer.value(json::Value(std::move(beacon)));
    return writer.take();
}

namespace {

std::uint16_t announced_port(const json::Value* port) {
    // Only a whole non-negative literal counts; the parser gives those as u64.
    if (port && port->is_u64()) return static_cast<std::uint16_t>(port->as_u64() % 65536);
    return LAN_ASSET_PORT;
}

}  // namespace

std::optional<BeaconHeard> parse_cas_beacon(std::string_view datagram, std::string_view source_ip) {
    json::ParseResult parsed = json::parse(datagram);
    if (!parsed) return std::nullopt;
    const json::Value& root = parsed.value();
    if (!root.is_object()) return std::nullopt;
    const json::Value* magic = root.find("magic");
    if (!magic || !magic->is_string() || magic->as_string() != CAS_BEACON_MAGIC) return std::nullopt;
    const json::Value* cafe_id = root.find("cafe_id");
    if (!cafe_id || !cafe_id->is_string()) return std::nullopt;

    BeaconHeard heard;
    heard.cafe_id = cafe_id->as_string();
    heard.addr = std::string(source_ip) + ":" + std::to_string(announced_port(root.find("port")));
    if (const json::Value* assets = root.find("assets"); assets && assets->is_array()) {
        // No desk announces more; a longer list only costs memory in every peer table.
        for (const json::Value& item : assets->as_array()) {
            if (heard.assets.size() == CAS_BEACON_MAX_ASSETS) break;
            if (item.is_string()) heard.assets.insert(item.as_string());
        }
    }
    return heard;
}

void prune_peer_table(PeerTable& peers, std::uint64_t now) {
    if (peers.size() <= PEER_TABLE_PRUNE_ABOVE) return;
    std::erase_if(peers, [now](const auto& entry) {
        const std::uint64_t seen = entry.second.last_seen;
        return now > seen && now - seen >= PEER_PRUNE_AGE_SECS;
    });
}

namespace {

// Drops the peer whose last beacon is the oldest: the one least likely to be fresh still.
void drop_longest_silent(PeerTable& peers) {
    auto oldest = std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
    });
    if (oldest != peers.end()) peers.erase(oldest);
}

}  // namespace

bool record_beacon(PeerTable& peers, std::string_view own_cafe_id, BeaconHeard heard, std::uint64_t now) {
    if (own_cafe_id.empty() || heard.cafe_id != own_cafe_id) return false;
    if (peers.size() >= PEER_TABLE_HARD_LIMIT && !peers.contains(heard.addr)) {
        prune_peer_table(peers, now);
        while (peers.size() >= PEER_TABLE_HARD_LIMIT) drop_longest_silent(peers);
    }
    std::string key = heard.addr;
    peers.insert_or_assign(std::move(key), LanPeer{std::move(heard.addr), std::move(heard.assets), now});
    prune_peer_table(peers, now);
    return true;
}

}  // namespace tarnevo::cas
