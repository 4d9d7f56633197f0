#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::test {

// The keys of a JSON object's top level in the order the text writes them
// (the strict reader keeps objects sorted, so order is read off the text).
std::vector<std::string> top_level_keys(std::string_view text);

// The 37 keys of the state document in document order.
inline const std::vector<std::string> STATE_DOCUMENT_KEYS = {"version",
                                                             "internet_online",
                                                             "internet_latency_ms",
                                                             "internet_error",
                                                             "signed_in",
                                                             "ws_state",
                                                             "ws_error",
                                                             "engine_enabled",
                                                             "desk_state",
                                                             "tier_ready",
                                                             "idle_secs",
                                                             "idle_threshold_secs",
                                                             "dedicated_mode",
                                                             "cas",
                                                             "balance_microusd",
                                                             "burst_credit",
                                                             "withdrawable_microusd",
                                                             "clearing_microusd",
                                                             "my_desks_online",
                                                             "network_desks_online",
                                                             "tiles_completed",
                                                             "preemptions",
                                                             "active_scene",
                                                             "last_proof",
                                                             "benchmark",
                                                             "bench_running",
                                                             "bench_stage",
                                                             "lan_beacon_active",
                                                             "lan_beacon_expires_at",
                                                             "lan_auto_paired_from",
                                                             "autostart",
                                                             "installed_uninstaller",
                                                             "hardware",
                                                             "gpus",
                                                             "telemetry_history",
                                                             "config",
                                                             "logs"};

}  // namespace tarnevo::test
