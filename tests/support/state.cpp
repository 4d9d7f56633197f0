/*
 * Builds an AppState by hand from fixed values, so tests see the same desk on whatever machine
 * they run.
 */
#include "support/state.hpp"

#include "host/crypto.hpp"
#include "net/http_client.hpp"

namespace tarnevo::test {

namespace fs = std::filesystem;

std::shared_ptr<AppState> make_state(const fs::path& dir) {
    auto state = std::make_shared<AppState>();
    state->config_path = dir / "config.json";
    fs::create_directories(dir / "cache");
    ClientConfig config = default_config("TEST-DESK", "");
    // The client is given a pointer to the settings inside this state, not to a copy.
    state->http_client = *net::make_http_client(&state->http_settings);
    // Must come before `config` is moved from below, since it reads cafe_id.
    state->cas = std::make_shared<cas::CasStore>(dir / "cache", config.cafe_id, host::sha256_hex(""));
    state->inner.config = std::move(config);
    state->inner.ws_state = WsState::disconnected;
    state->inner.hardware.hostname = "TEST-DESK";
    state->inner.hardware.gpu_name = "Unknown GPU";
    state->inner.hardware.vram_mb = 8192;
    state->inner.hardware.detected_engines = {"blender"};
    state->inner.gpus.push_back(GpuTelemetry{0, "Unknown GPU", 0, 0, 8192, 0, 0.0f, 350.0f, 0, 0, false});
    return state;
}

}  // namespace tarnevo::test
