/*
 * Answers the local control requests that read the running client's state or change it. Each
 * handler first checks the local token and returns the refusal if there is one, so nothing is
 * touched before that check passes. Sign-out, toggle and settings then change the shared AppState,
 * notify app.wake where waiting code has to look again, and reply with a fresh snapshot. Uninstall
 * and quit notify the shutdown object instead and answer with a bare ok.
 */
#include "api/control.hpp"

#include "base/text.hpp"
#include "engine/preemption.hpp"
#include "host/autostart.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "state/snapshot.hpp"

#include <algorithm>

namespace tarnevo::api {

namespace {

json::Value ok_object() {
    json::Object reply;
    reply.emplace("ok", json::Value(true));
    return json::Value(std::move(reply));
}

}  // namespace

Response ok_state_reply(AppState& state) {
    json::Object reply;
    reply.emplace("ok", json::Value(true));
    reply.emplace("state", serialize_snapshot_value(snapshot_state(state)));
    return value_reply(http::status::ok, json::Value(std::move(reply)));
}

// Takes no lock itself: the config is shared, so the caller holds the app mutex around this call.
bool apply_settings(ClientConfig& config, const SettingsReq& req) {
    bool ids_changed = false;
    const auto replace_id = [&](std::string& field, const std::optional<std::string>& given,
                                std::string_view fallback) {
        if (!given) return;
        std::string cleaned = sanitize_id_or_default(*given, fallback);
        // The comparison uses the cleaned id, so a text that cleans to the id already held is no
        // change and causes no wake-up.
        if (cleaned == field) return;
        field = std::move(cleaned);
        ids_changed = true;
    };
    replace_id(config.cafe_id, req.cafe_id, DEFAULT_CAFE_ID);
    replace_id(config.desk_id, req.desk_id, DEFAULT_DESK_ID);
    if (req.blender_path) config.blender_path = std::string(trim_unicode_ws(*req.blender_path));
    // Values out of range are pulled to the nearest bound, not refused: 5 is stored as 10 and 7200
    // as 3600.
    if (req.idle_threshold_secs)
        config.idle_threshold_secs = std::clamp<std::uint64_t>(*req.idle_threshold_secs, 10, 3600);
    if (req.dedicated_mode) config.dedicated_mode = *req.dedicated_mode;
    if (req.ceiling_w) config.ceiling_w = std::clamp<std::uint32_t>(*req.ceiling_w, 100, 50000);
    if (req.idle_fallback_enabled) config.idle_fallback_enabled = *req.idle_fallback_enabled;
    return ids_changed;
}

boost::asio::awaitable<Response> handle_local_state(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    co_return json_reply(http::status::ok, write_snapshot_direct(snapshot_state(*st.app)));
}

boost::asio::awaitable<Response> handle_local_signout(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    AppState& app = *st.app;
    // The flag falls before the job is preempted, so whatever looks at it once the job ends
    // already finds the engine off.
    app.engine_enabled = false;
    engine::preempt_active_job(app, engine::PreemptReason::signed_out);
    forget_sign_in(app);
    // Saved after the sign-in is forgotten, so the write takes place on the signed-out state.
    save_config(app);
    append_log_str(app, "info", "Signed out.");
    app.wake.notify_all();
    co_return ok_state_reply(app);
}

boost::asio::awaitable<Response> handle_local_toggle(const HandlerState& st, const IncomingRequest& in,
                                                     ToggleReq req) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    AppState& app = *st.app;
    app.engine_enabled = req.enabled;
    // Pausing has to stop the running job and show the paused state at once; resuming only raises
    // the flag and leaves the rest to the code woken below. The flag is not saved here.
    if (!req.enabled) {
        engine::preempt_active_job(app, engine::PreemptReason::paused_by_owner);
        set_ws_state(app, WsState::paused, DeskState::paused);
    }
    append_log_str(app, "info", req.enabled ? "Compute engine resumed." : "Compute engine paused.");
    app.wake.notify_all();
    co_return ok_state_reply(app);
}

boost::asio::awaitable<Response> handle_local_settings(const HandlerState& st, const IncomingRequest& in,
                                                       SettingsReq req) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    AppState& app = *st.app;
    bool ids_changed;
    {
        // The lock covers the config change alone and is released before the autostart, save and
        // log calls.
        std::lock_guard lock(app.mutex);
        ids_changed = apply_settings(app.inner.config, req);
    }
    if (req.autostart) {
        if (auto exe = host::current_exe_path()) {
            Status changed = host::toggle_autostart(*req.autostart, host::path_to_utf8(*exe));
            // The settings above stay in memory; the file keeps the old ones.
            if (!changed)
                co_return error_reply(http::status::bad_request,
                                      "Autostart update failed: " + changed.error());
        }
    }
    save_config(app);
    append_log_str(app, "info", "Settings saved.");
    // Only a new café or desk id wakes the waiters; the other settings are changed without a
    // notification.
    if (ids_changed) app.wake.notify_all();
    co_return ok_state_reply(app);
}

boost::asio::awaitable<Response> handle_local_uninstall(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    const auto uninstaller = data_folder(*st.app) / "Uninstall.exe";
    // Checked before the start so that a missing uninstaller gets its own message and the client
    // keeps running.
    if (!host::is_regular_file_following_links(uninstaller)) {
        co_return error_reply(http::status::bad_request,
                              "Uninstall.exe not found (run TarnevoCafeSetup.exe first to install)");
    }
    Status started = host::start_detached(host::path_to_utf8(uninstaller), {"--uninstall"}, false);
    if (!started) co_return error_reply(http::status::bad_request, started.error());
    // Reached only once the uninstaller has started; a failed start has already returned and
    // leaves the client up.
    st.shutdown->notify_all();
    co_return value_reply(http::status::ok, ok_object());
}

boost::asio::awaitable<Response> handle_local_quit(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    st.shutdown->notify_all();
    co_return value_reply(http::status::ok, ok_object());
}

}  // namespace tarnevo::api
