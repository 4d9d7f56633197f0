/*
 * Declares the records that make up the state document and the functions that fill and render
 * them. snapshot_state draws on list_cache_folder and tier_ready and returns a StateSnapshot by
 * value; the two functions at the end turn that record into JSON text or a value tree. Each record
 * hands its members to a visitor in `fields`, so a new member needs a line there as well as its
 * declaration, and the position of that line sets its place in the directly written text.
 */
#pragma once
// The state document of the local UI: one consistent copy of the client's
// state, written directly in document order (GET /local/state) or as a value
// tree with sorted keys (the "state" member of every other reply).

#include "base/records.hpp"
#include "json/value.hpp"
#include "state/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo {

struct AppState;

// The file count, byte total and hashes come from walking the cache folder, the other figures from
// the asset store's memory a moment later, so the two groups can differ slightly.
struct CasStats {
    std::uint64_t files = 0;
    std::uint64_t bytes_used = 0;
    std::uint64_t max_bytes = 0;
    std::uint64_t local_hits = 0;
    std::uint64_t lan_hits = 0;
    std::uint64_t wan_downloads = 0;
    // Peers seen recently enough at the time of the snapshot, not the size of the store's peer
    // table; it can fall without a peer being removed.
    std::uint64_t lan_peers = 0;
    std::vector<std::string> cached_hashes;

    static constexpr std::string_view json_name = "CasStats";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("files", self.files);
        v("bytes_used", self.bytes_used);
        v("max_bytes", self.max_bytes);
        v("local_hits", self.local_hits);
        v("lan_hits", self.lan_hits);
        v("wan_downloads", self.wan_downloads);
        v("lan_peers", self.lan_peers);
        v("cached_hashes", self.cached_hashes);
    }
};

// The part of ClientConfig that goes into the document. auth_token, master_id and benchmark are
// left out: the token shows only as `signed_in`, and the benchmark has its own member in
// StateSnapshot. snapshot_state fills this record by position, so reordering members here means
// reordering them there.
struct ConfigView {
    std::string api_url;
    std::string auth_mode;
    std::string email;
    std::string cafe_id;
    std::string desk_id;
    std::string blender_path;
    std::uint64_t idle_threshold_secs = 0;
    bool dedicated_mode = false;
    std::uint32_t ceiling_w = 0;
    bool idle_fallback_enabled = false;

    static constexpr std::string_view json_name = "ConfigView";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("auth_mode", self.auth_mode);
        v("email", self.email);
        v("cafe_id", self.cafe_id);
        v("desk_id", self.desk_id);
        v("blender_path", self.blender_path);
        v("idle_threshold_secs", self.idle_threshold_secs);
        v("dedicated_mode", self.dedicated_mode);
        v("ceiling_w", self.ceiling_w);
        v("idle_fallback_enabled", self.idle_fallback_enabled);
    }
};

// Filled with copies taken from AppState, so it can be rendered without holding a lock.
struct StateSnapshot {
    std::string version;
    bool internet_online = false;
    std::optional<std::uint64_t> internet_latency_ms;
    std::optional<std::string> internet_error;
    // True when a token is stored, which does not tell whether the master has accepted it;
    // `ws_state` shows how the link stands.
    bool signed_in = false;
    std::string ws_state;
    std::optional<std::string> ws_error;
    bool engine_enabled = false;
    std::string desk_state;
    // Worked out for each snapshot from the engine flag, sign-in, dedicated mode and idle time
    // alone. `desk_state` plays no part, so a desk can be "rendering" here and "heavy_ready" at
    // once.
    std::string tier_ready;
    std::uint64_t idle_secs = 0;
    // This and `dedicated_mode` appear again inside `config`; both copies are taken under the same
    // lock and agree.
    std::uint64_t idle_threshold_secs = 0;
    bool dedicated_mode = false;
    CasStats cas;
    std::int64_t balance_microusd = 0;
    std::int64_t burst_credit = 0;
    std::int64_t withdrawable_microusd = 0;
    std::int64_t clearing_microusd = 0;
    std::uint64_t my_desks_online = 0;
    std::uint64_t network_desks_online = 0;
    std::uint64_t tiles_completed = 0;
    std::uint64_t preemptions = 0;
    std::optional<std::string> active_scene;
    std::optional<EvictionProofReport> last_proof;
    std::optional<BenchmarkReport> benchmark;
    bool bench_running = false;
    std::string bench_stage;
    bool lan_beacon_active = false;
    // Stays 0 when there is no advert; an expired advert keeps its time here while
    // `lan_beacon_active` is false.
    std::uint64_t lan_beacon_expires_at = 0;
    std::optional<std::string> lan_auto_paired_from;
    // This and `installed_uninstaller` are checked afresh for each snapshot instead of being kept
    // in StateInner.
    bool autostart = false;
    bool installed_uninstaller = false;
    HardwareInfo hardware;
    std::vector<GpuTelemetry> gpus;
    std::vector<TelemetryPoint> telemetry_history;
    ConfigView config;
    // Oldest first, at most the 120 entries the ring holds.
    std::vector<LogEntry> logs;

    static constexpr std::string_view json_name = "StateSnapshot";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("version", self.version);
        v("internet_online", self.internet_online);
        v("internet_latency_ms", self.internet_latency_ms);
        v("internet_error", self.internet_error);
        v("signed_in", self.signed_in);
        v("ws_state", self.ws_state);
        v("ws_error", self.ws_error);
        v("engine_enabled", self.engine_enabled);
        v("desk_state", self.desk_state);
        v("tier_ready", self.tier_ready);
        v("idle_secs", self.idle_secs);
        v("idle_threshold_secs", self.idle_threshold_secs);
        v("dedicated_mode", self.dedicated_mode);
        v("cas", self.cas);
        v("balance_microusd", self.balance_microusd);
        v("burst_credit", self.burst_credit);
        v("withdrawable_microusd", self.withdrawable_microusd);
        v("clearing_microusd", self.clearing_microusd);
        v("my_desks_online", self.my_desks_online);
        v("network_desks_online", self.network_desks_online);
        v("tiles_completed", self.tiles_completed);
        v("preemptions", self.preemptions);
        v("active_scene", self.active_scene);
        v("last_proof", self.last_proof);
        v("benchmark", self.benchmark);
        v("bench_running", self.bench_running);
        v("bench_stage", self.bench_stage);
        v("lan_beacon_active", self.lan_beacon_active);
        v("lan_beacon_expires_at", self.lan_beacon_expires_at);
        v("lan_auto_paired_from", self.lan_auto_paired_from);
        v("autostart", self.autostart);
        v("installed_uninstaller", self.installed_uninstaller);
        v("hardware", self.hardware);
        v("gpus", self.gpus);
        v("telemetry_history", self.telemetry_history);
        v("config", self.config);
        v("logs", self.logs);
    }
};

// Seconds of idleness from which a desk counts as ready for heavy work.
inline constexpr std::uint64_t HEAVY_READY_IDLE_SECS = 900;

// "paused", "heavy_ready", "fast_ready" or "player".
std::string_view tier_ready(bool engine_enabled, bool signed_in, bool dedicated_mode, std::uint64_t idle_secs,
                            std::uint64_t idle_threshold_secs);

struct CacheListing {
    std::uint64_t files = 0;
    std::uint64_t bytes_used = 0;            // saturating
    std::vector<std::string> cached_hashes;  // sorted
};

// What the cache folder holds: regular files directly in it (no links, no
// sub-folders), and the lower-cased 64-hex stems among their names.
CacheListing list_cache_folder(const std::filesystem::path& root);

// Locks the asset store's mutex and then the main one, each in its own turn, so the caller must
// hold neither. It also reads the cache folder from disk on every call, so its cost grows with the
// number of cached files.
StateSnapshot snapshot_state(AppState& state);

// The body of GET /local/state.
std::string write_snapshot_direct(const StateSnapshot& snapshot);
// The "state" member of every other reply.
json::Value serialize_snapshot_value(const StateSnapshot& snapshot);

}  // namespace tarnevo
