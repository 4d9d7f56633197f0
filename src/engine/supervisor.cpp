/*
 * Sets the work engine going: one call hands the io_context nine coroutines and returns without
 * waiting for them. They share one AppState, handed on as a shared_ptr, while the three asset
 * cache tasks get its `cas` member. The master session reaches the network, the service, the
 * runners and the idle clock through hooks bound here.
 */
#include "engine/supervisor.hpp"

#include "base/spawn.hpp"
#include "cas/beacon_loops.hpp"
#include "cas/lan_server.hpp"
#include "engine/compute_runner.hpp"
#include "engine/lan_pairing.hpp"
#include "engine/preemption.hpp"
#include "engine/render_runner.hpp"
#include "engine/service.hpp"
#include "engine/telemetry.hpp"
#include "host/idle.hpp"
#include "net/websocket.hpp"

namespace tarnevo::engine {

namespace asio = boost::asio;

// Each hook keeps its own copy of what it captures, so the arguments may go once this returns. The
// thread pool inside `context` is a bare pointer and must outlive the hooks.
MasterHooks production_hooks(RunnerContext context, net::HttpClientSettings settings) {
    MasterHooks hooks;
    // The client's connect time-out bounds the connection and its request
    // time-out the handshake, so a silent server cannot hold the session.
    hooks.connect = [settings](std::string url) { return net::connect_websocket(std::move(url), &settings); };
    hooks.check_internet = [](AppState& state) { return check_internet(state); };
    hooks.refresh_status = [](AppState& state) { return refresh_cafe_status(state); };
    hooks.run_render = [context](AppState& state, const json::Value& message) {
        return run_render_task(state, context, message);
    };
    hooks.run_compute = [context](AppState& state, const json::Value& message) {
        return run_compute_task(state, context, message);
    };
    hooks.hello_idle_secs = [] { return host::idle_seconds(); };
    return hooks;
}

namespace {

// Takes a share of the state by value: idle_watch_loop gets a plain reference, and this frame
// keeps its target alive while the loop runs.
asio::awaitable<void> watch_idle(std::shared_ptr<AppState> state) {
    co_await idle_watch_loop(*state, [] { return host::idle_seconds(); });
}

// The sampler is a coroutine lambda, whose capture lives in the lambda object and not in the
// coroutine frame, so it must outlive each call. gpu_telemetry_loop holds it as a by-value
// parameter, which is long enough.
GpuSampler gpu_sampler(std::shared_ptr<const MeasureTools> measure) {
    return [measure](std::string name,
                     std::uint32_t vram_mb) -> asio::awaitable<std::optional<std::vector<GpuTelemetry>>> {
        auto sampled = co_await measure->sample_gpus(std::move(name), vram_mb);
        // The error is dropped here; the telemetry loop sees none and keeps its last rows.
        if (!sampled) co_return std::nullopt;
        co_return std::move(sampled).value();
    };
}

}  // namespace

void start_engine(asio::io_context& io, asio::thread_pool& blocking, std::shared_ptr<AppState> state,
                  std::shared_ptr<const MeasureTools> measure) {
    const auto warn = [state](std::string text) { append_log(*state, "warn", std::move(text)); };
    spawn_logged(io, warn, "LAN asset server", cas::cas_lan_server(state->cas));
    spawn_logged(io, warn, "Asset beacon sender",
                 cas::cas_beacon_sender(state->cas, cas::beacon_broadcast_destination()));
    spawn_logged(io, warn, "Asset beacon listener",
                 cas::cas_beacon_listener(state->cas, cas::beacon_listen_endpoint()));
    spawn_logged(io, warn, "Status loop", status_poll_loop(state));
    spawn_logged(io, warn, "LAN advert", lan_advert_loop(state, lan_pairing_broadcast_destination()));
    spawn_logged(io, warn, "LAN pairing listener",
                 lan_pairing_listener(state, measure, lan_pairing_listen_endpoint()));
    spawn_logged(io, warn, "Idle watch", watch_idle(state));
    spawn_logged(io, warn, "GPU telemetry", gpu_telemetry_loop(state, gpu_sampler(measure)));
    // The data folder and the HTTP settings are read once, here; the hooks do not see a later
    // change.
    spawn_logged(io, warn, "Master session",
                 run_master_session(state, production_hooks(RunnerContext{&blocking, data_folder(*state)},
                                                            state->http_settings)));
}

}  // namespace tarnevo::engine
