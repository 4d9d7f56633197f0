/*
 * Gathers the state document in one pass and renders it as JSON. snapshot_state walks the cache
 * folder with no lock held, reads the asset store's figures under the store's mutex, releases it,
 * and copies the rest under the main mutex. The returned record carries its own copies, so both
 * renderers can work after the locks are gone. The cache figures are a moment older than the rest;
 * in exchange, a slow folder walk does not block users of either mutex.
 */
#include "state/snapshot.hpp"

#include "base/text.hpp"
#include "cas/cap.hpp"
#include "cas/digest.hpp"
#include "cas/peer_freshness.hpp"
#include "host/autostart.hpp"
#include "host/paths.hpp"
#include "json/record.hpp"
#include "state/app_state.hpp"

#include <algorithm>
#include <system_error>

namespace tarnevo {

namespace fs = std::filesystem;

// The first matching rule wins. With a threshold of 180, 179 idle seconds give "player", 180 give
// "fast_ready" and 900 give "heavy_ready". A threshold of 900 or more leaves no room for
// "fast_ready", because the fixed limit is tested first.
std::string_view tier_ready(bool engine_enabled, bool signed_in, bool dedicated_mode, std::uint64_t idle_secs,
                            std::uint64_t idle_threshold_secs) {
    if (!engine_enabled || !signed_in) return "paused";
    if (dedicated_mode) return "heavy_ready";
    if (idle_secs >= HEAVY_READY_IDLE_SECS) return "heavy_ready";
    if (idle_secs >= idle_threshold_secs) return "fast_ready";
    return "player";
}

// Best effort: a folder that cannot be opened gives an empty listing, and a walk that fails midway
// gives what was counted up to then.
CacheListing list_cache_folder(const fs::path& root) {
    CacheListing listing;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return listing;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Each entry has its own error code, so a file deleted during the walk is skipped and does
        // not end the loop.
        std::error_code entry_ec;
        // symlink_status: a link is never counted, whatever it points at.
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_regular_file(status)) continue;
        const std::uintmax_t size = it->file_size(entry_ec);
        if (entry_ec) continue;
        ++listing.files;
        listing.bytes_used = cas::saturating_add(listing.bytes_used, size);
        // A file without a digest name still counts in files and bytes_used, so cached_hashes can
        // be shorter than files.
        if (auto digest = cas::digest_from_file_name(it->path().filename())) {
            listing.cached_hashes.push_back(std::move(*digest));
        }
    }
    std::stable_sort(listing.cached_hashes.begin(), listing.cached_hashes.end());
    return listing;
}

StateSnapshot snapshot_state(AppState& state) {
    StateSnapshot s;
    // The folder listing and the store's figures come first, each without the main lock.
    CacheListing listing = list_cache_folder(state.cas->root);
    s.cas.files = listing.files;
    s.cas.bytes_used = listing.bytes_used;
    s.cas.cached_hashes = std::move(listing.cached_hashes);

    const std::uint64_t now = unix_now();
    {
        std::lock_guard lock(state.cas->mutex);
        for (const auto& [addr, peer] : state.cas->peers) {
            if (cas::counts_as_lan_peer(peer.last_seen, now)) ++s.cas.lan_peers;
        }
        s.cas.max_bytes = state.cas->max_bytes;
        s.cas.local_hits = state.cas->local_hits;
        s.cas.lan_hits = state.cas->lan_hits;
        s.cas.wan_downloads = state.cas->wan_downloads;
    }

    // Held until the return, so nothing called from here on may lock the main mutex again.
    std::lock_guard lock(state.mutex);
    const StateInner& in = state.inner;
    const ClientConfig& config = in.config;
    s.version = CLIENT_VERSION;
    s.internet_online = in.internet_online;
    s.internet_latency_ms = in.internet_latency_ms;
    s.internet_error = in.internet_error;
    s.signed_in = !config.auth_token.empty();
    s.ws_state = std::string(ws_state_text(in.ws_state));
    s.ws_error = in.ws_error;
    s.engine_enabled = state.engine_enabled.load();
    s.desk_state = std::string(desk_state_text(in.desk_state));
    // Uses the flags already stored in s: engine_enabled is atomic and could change between two
    // reads, which would let the document contradict itself.
    s.tier_ready = tier_ready(s.engine_enabled, s.signed_in, config.dedicated_mode, in.idle_secs,
                              config.idle_threshold_secs);
    s.idle_secs = in.idle_secs;
    s.idle_threshold_secs = config.idle_threshold_secs;
    s.dedicated_mode = config.dedicated_mode;
    s.balance_microusd = in.balance_microusd;
    s.burst_credit = in.burst_credit;
    s.withdrawable_microusd = in.withdrawable_microusd;
    s.clearing_microusd = in.clearing_microusd;
    s.my_desks_online = in.my_desks_online;
    s.network_desks_online = in.network_desks_online;
    s.tiles_completed = in.tiles_completed;
    s.preemptions = in.preemptions;
    s.active_scene = in.active_scene;
    s.last_proof = in.last_proof;
    s.benchmark = config.benchmark;
    s.bench_running = in.bench_running;
    s.bench_stage = in.bench_stage;
    if (in.lan_advert) {
        // An expiry equal to the current second already counts as over; the expiry time is
        // reported either way.
        s.lan_beacon_active = in.lan_advert->expires_at > unix_now();
        s.lan_beacon_expires_at = in.lan_advert->expires_at;
    }
    s.lan_auto_paired_from = in.lan_auto_paired_from;
    // These two checks run under the lock so the document is one moment's view.
    s.autostart = host::autostart_value_exists();
    s.installed_uninstaller = host::is_regular_file_following_links(data_folder(state) / "Uninstall.exe");
    s.hardware = in.hardware;
    s.gpus = in.gpus;
    s.telemetry_history.assign(in.telemetry_history.begin(), in.telemetry_history.end());
    // Filled by position: the order must match ConfigView's declaration, and two swapped strings
    // would still compile.
    s.config = ConfigView{config.api_url,
                          config.auth_mode,
                          config.email,
                          config.cafe_id,
                          config.desk_id,
                          config.blender_path,
                          config.idle_threshold_secs,
                          config.dedicated_mode,
                          config.ceiling_w,
                          config.idle_fallback_enabled};
    s.logs = in.logs.entries();
    return s;
}

std::string write_snapshot_direct(const StateSnapshot& snapshot) {
    return json::to_compact(snapshot);
}

json::Value serialize_snapshot_value(const StateSnapshot& snapshot) {
    return json::to_value(snapshot);
}

}  // namespace tarnevo
