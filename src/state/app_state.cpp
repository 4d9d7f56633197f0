#include "state/app_state.hpp"

#include "host/atomic_file.hpp"
#include "host/crypto.hpp"
#include "host/gpu.hpp"
#include "host/hardware.hpp"
#include "host/paths.hpp"
#include "net/http_client.hpp"

#include <future>
#include <system_error>

namespace tarnevo {

std::filesystem::path data_folder(const AppState& state) {
    return state.config_path.parent_path();
}

void append_log(AppState& state, std::string_view level, std::string message) {
    std::lock_guard lock(state.mutex);
    state.inner.logs.push(LogEntry{unix_now(), std::string(level), std::move(message)});
}

void append_log_str(AppState& state, std::string_view level, std::string_view message) {
    append_log(state, level, std::string(message));
}

void set_desk_state(AppState& state, DeskState desk) {
    std::lock_guard lock(state.mutex);
    state.inner.desk_state = desk;
}

void set_ws_state(AppState& state, WsState ws, std::optional<DeskState> desk) {
    std::lock_guard lock(state.mutex);
    state.inner.ws_state = ws;
    if (desk) state.inner.desk_state = *desk;
}

void set_ws_state_clearing_error(AppState& state, WsState ws, std::optional<DeskState> desk) {
    std::lock_guard lock(state.mutex);
    state.inner.ws_state = ws;
    state.inner.ws_error.reset();
    if (desk) state.inner.desk_state = *desk;
}

void set_ws_error(AppState& state, std::string error, std::optional<DeskState> desk) {
    std::lock_guard lock(state.mutex);
    state.inner.ws_state = WsState::error;
    state.inner.ws_error = std::move(error);
    if (desk) state.inner.desk_state = *desk;
}

void set_ws_reconnecting(AppState& state) {
    std::lock_guard lock(state.mutex);
    if (state.engine_enabled) state.inner.ws_state = WsState::connecting;
}

void forget_sign_in(AppState& state) {
    std::lock_guard lock(state.mutex);
    StateInner& inner = state.inner;
    inner.config.auth_token.clear();
    inner.config.auth_mode.clear();
    inner.config.email.clear();
    inner.ws_state = WsState::disconnected;
    inner.desk_state = DeskState::paused;
    inner.ws_error.reset();
    inner.my_desks_online = 0;
}

namespace {

// The configured client, else one with the defaults.
Result<std::shared_ptr<net::HttpClient>> build_http_client(const StateSources& sources,
                                                           const net::HttpClientSettings& settings) {
    auto client = sources.make_http_client(&settings);
    if (!client) client = sources.make_http_client(nullptr);
    if (!client) return fail("Client::new(): " + client.error());
    return client;
}

}  // namespace

Result<std::shared_ptr<AppState>> build_app_state() {
    return build_app_state(StateSources{host::probe_hardware, net::make_http_client});
}

Result<std::shared_ptr<AppState>> build_app_state(const StateSources& sources) {
    std::error_code ec;
    const auto found = host::data_dir();
    if (!found) return fail(found.error());
    const std::filesystem::path& data = *found;
    std::filesystem::create_directories(data, ec);  // failures surface where files are used

    auto state = std::make_shared<AppState>();
    state->config_path = data / "config.json";

    // The probe's children take most of start-up. The first GPU sample and the
    // HTTP client (whose trust store takes a while to load) need nothing from
    // it, so they are made meanwhile; the sample's fall-back, which does need
    // the probe's GPU, is added after.
    auto gpu_rows =
        std::async(std::launch::async | std::launch::deferred, [] { return host::nvidia_smi_rows(); });
    auto http_client = std::async(std::launch::async | std::launch::deferred, [&sources, &state] {
        return build_http_client(sources, state->http_settings);
    });
    HardwareInfo hardware = sources.probe_hardware(data);

    // A client killed while saving leaves its temporary file behind. Another
    // client on this data folder may be saving right now, so only old ones go.
    host::remove_abandoned_temporaries(state->config_path);

    // The probe already ran Blender detection; its answer is the default's path too.
    std::optional<ClientConfig> loaded = read_config_file(state->config_path);
    ClientConfig config =
        loaded ? std::move(*loaded) : default_config(hardware.hostname, hardware.blender_path.value_or(""));
    if (config.blender_path.empty() && hardware.blender_path) config.blender_path = *hardware.blender_path;

    auto built_client = http_client.get();
    if (!built_client) return fail(built_client.error());
    state->http_client = std::move(*built_client);

    std::vector<GpuTelemetry> gpus =
        host::rows_or_fallback(gpu_rows.get(), hardware.gpu_name, hardware.vram_mb);

    const auto cache = data / "cache";
    std::filesystem::create_directories(cache, ec);
    state->cas = std::make_shared<cas::CasStore>(cache, config.cafe_id, host::sha256_hex(config.auth_token));

    const bool signed_in = !config.auth_token.empty();
    state->engine_enabled = signed_in;
    state->inner.ws_state = signed_in ? WsState::connecting : WsState::disconnected;
    state->inner.config = std::move(config);
    state->inner.hardware = std::move(hardware);
    state->inner.gpus = std::move(gpus);

    append_log_str(*state, "info", "Tarnevo Cafe Client v" + std::string(CLIENT_VERSION) + " started.");
    return state;
}

}  // namespace tarnevo
