#pragma once
// The one shared state object of the client.
//
// Lock order: the active-job slot's mutex before the main mutex, without
// exception; builds with assertions check it on every lock. The asset store's
// mutex is never held together with the main one. No lock is held across a
// suspension point or while formatting, waiting or doing I/O.

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/ranked_mutex.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "base/version.hpp"
#include "cas/store.hpp"
#include "net/http_settings.hpp"
#include "state/config.hpp"
#include "state/desk_state.hpp"
#include "state/log_ring.hpp"
#include "state/records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::net {
class HttpClient;
}

namespace tarnevo {

inline constexpr std::string_view CHECKING_INTERNET = "Checking internet connection\u2026";

// The LAN pairing advert this desk broadcasts while it lasts.
struct LanAdvert {
    std::string api_url;
    std::string cafe_id;
    std::string fleet_key;
    std::uint64_t expires_at = 0;
};

// The running task's sandbox; defined with the sandbox. Releasing the last
// reference kills whatever still runs in it.
struct ActiveJob;

struct StateInner {
    ClientConfig config;
    HardwareInfo hardware;
    std::vector<GpuTelemetry> gpus;
    std::deque<TelemetryPoint> telemetry_history;
    bool internet_online = false;
    std::optional<std::uint64_t> internet_latency_ms;
    std::optional<std::string> internet_error = std::string(CHECKING_INTERNET);
    WsState ws_state = WsState::disconnected;
    std::optional<std::string> ws_error;
    DeskState desk_state = DeskState::paused;
    bool bench_running = false;
    std::string bench_stage;
    std::optional<std::string> active_scene;
    std::optional<LanAdvert> lan_advert;
    std::optional<std::string> lan_auto_paired_from;
    std::optional<EvictionProofReport> last_proof;
    std::uint64_t idle_secs = 0;
    std::int64_t balance_microusd = 0;
    std::int64_t burst_credit = 0;
    std::int64_t withdrawable_microusd = 0;
    std::int64_t clearing_microusd = 0;
    std::uint64_t my_desks_online = 0;
    std::uint64_t network_desks_online = 0;
    std::uint64_t tiles_completed = 0;
    std::uint64_t preemptions = 0;
    LogRing logs;
};

// How far the self-update has come. One runs at a time, and none after one
// has been installed: a second would write the staged file that the first
// one's swap is about to move into place.
enum class UpdateStage { none, running, installed };

// The ranks of the lock order (RankedMutex): the slot's mutex comes first.
inline constexpr unsigned ACTIVE_JOB_MUTEX_RANK = 1;
inline constexpr unsigned MAIN_MUTEX_RANK = 2;

struct AppState {
    std::filesystem::path config_path;
    net::HttpClientSettings http_settings;
    std::shared_ptr<net::HttpClient> http_client;  // every request of the client goes through it
    std::shared_ptr<cas::CasStore> cas;

    RankedMutex mutex{MAIN_MUTEX_RANK};  // the main mutex, around `inner`
    StateInner inner;

    Notify wake;  // restarts the master session

    RankedMutex active_job_mutex{ACTIVE_JOB_MUTEX_RANK};  // taken before `mutex` when both are needed
    std::shared_ptr<ActiveJob> active_job;

    std::atomic<bool> engine_enabled{false};
    std::atomic<UpdateStage> update_stage{UpdateStage::none};

    // Orders whole saves so the file always ends up with the one saved last.
    std::mutex save_mutex;
};

// The data folder the state was built on: the folder that holds config.json.
// What the client keeps beside it is found through this, not through the
// environment again.
std::filesystem::path data_folder(const AppState& state);

// The only writers of the log ring.
void append_log(AppState& state, std::string_view level, std::string message);
void append_log_str(AppState& state, std::string_view level, std::string_view message);

// The desk state and the master link's state have several writers (the
// master session, the runners, sign-out and pause; the last one wins). These
// are their only writes, each one section under the main mutex, so the state
// document never shows half of a change.
void set_desk_state(AppState& state, DeskState desk);
// `ws_state`, and `desk_state` with it when given; `ws_error` stays as it is.
void set_ws_state(AppState& state, WsState ws, std::optional<DeskState> desk = std::nullopt);
// `ws_state` with `ws_error` cleared, and `desk_state` when given.
void set_ws_state_clearing_error(AppState& state, WsState ws, std::optional<DeskState> desk = std::nullopt);
// `ws_state` "error" with its text in `ws_error`, and `desk_state` when given.
void set_ws_error(AppState& state, std::string error, std::optional<DeskState> desk = std::nullopt);
// "connecting" once a session has ended, unless the engine has been switched
// off meanwhile: whoever switched it wrote its own state. The flag is read
// under the main mutex, so that write is never overwritten here.
void set_ws_reconnecting(AppState& state);
// Sign-out in memory: credentials and e-mail emptied, the link
// "disconnected" without an error, the desk "paused", `my_desks_online` 0.
void forget_sign_in(AppState& state);

// What the state build takes from the machine: the real probe and HTTP
// client for the client, stand-ins for tests.
struct StateSources {
    HardwareInfo (*probe_hardware)(const std::filesystem::path& data_folder);
    Result<std::shared_ptr<net::HttpClient>> (*make_http_client)(const net::HttpClientSettings*);
};

// Builds the state at start-up on the calling thread: data folder, hardware
// probe, configuration, first GPU sample, cache folder and asset store. The
// probe's rules, the GPU sample and the HTTP client are made side by side on
// short-lived threads, all ended when it returns.
// Fails, with the text start-up reports before it ends, when no HTTP client
// can be made: without one the desk can do nothing it exists for.
Result<std::shared_ptr<AppState>> build_app_state();
Result<std::shared_ptr<AppState>> build_app_state(const StateSources& sources);

}  // namespace tarnevo
