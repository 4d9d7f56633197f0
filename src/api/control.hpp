#pragma once
// The handlers that read the client's state and drive it without the service:
// state, sign-out, pause and resume, settings, quit, uninstall.

#include "api/frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::api {

struct ToggleReq {
    bool enabled = false;

    static constexpr std::string_view json_name = "ToggleReq";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("enabled", self.enabled);
    }
};

// Every key optional: missing or null leaves the setting as it is.
struct SettingsReq {
    std::optional<std::string> cafe_id;
    std::optional<std::string> desk_id;
    std::optional<std::string> blender_path;
    std::optional<std::uint64_t> idle_threshold_secs;
    std::optional<bool> dedicated_mode;
    std::optional<std::uint32_t> ceiling_w;
    std::optional<bool> idle_fallback_enabled;
    std::optional<bool> autostart;

    static constexpr std::string_view json_name = "SettingsReq";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("cafe_id", self.cafe_id);
        v("desk_id", self.desk_id);
        v("blender_path", self.blender_path);
        v("idle_threshold_secs", self.idle_threshold_secs);
        v("dedicated_mode", self.dedicated_mode);
        v("ceiling_w", self.ceiling_w);
        v("idle_fallback_enabled", self.idle_fallback_enabled);
        v("autostart", self.autostart);
    }
};

// Applies the settings that are present to `config`; true when the café id
// or the desk id changed.
bool apply_settings(ClientConfig& config, const SettingsReq& req);

// {"ok":true,"state":{...}} with the state taken now.
Response ok_state_reply(AppState& state);

boost::asio::awaitable<Response> handle_local_state(const HandlerState& st, const IncomingRequest& in);
boost::asio::awaitable<Response> handle_local_signout(const HandlerState& st, const IncomingRequest& in);
boost::asio::awaitable<Response> handle_local_toggle(const HandlerState& st, const IncomingRequest& in,
                                                     ToggleReq req);
boost::asio::awaitable<Response> handle_local_settings(const HandlerState& st, const IncomingRequest& in,
                                                       SettingsReq req);
boost::asio::awaitable<Response> handle_local_uninstall(const HandlerState& st, const IncomingRequest& in);
boost::asio::awaitable<Response> handle_local_quit(const HandlerState& st, const IncomingRequest& in);

}  // namespace tarnevo::api
