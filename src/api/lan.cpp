#include "api/lan.hpp"

#include "api/control.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "engine/lan_pairing.hpp"
#include "engine/service.hpp"
#include "net/http_client.hpp"
#include "state/snapshot.hpp"

#include <algorithm>

namespace tarnevo::api {

namespace {

constexpr std::uint64_t MIN_ADVERT_SECS = 60;
constexpr std::uint64_t MAX_ADVERT_SECS = 1800;

}  // namespace

boost::asio::awaitable<Response> handle_lan_advertise(const HandlerState& st, const IncomingRequest& in,
                                                      LanAdvertiseReq req) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    AppState& app = *st.app;
    const std::string fleet_key(trim_unicode_ws(req.fleet_key));
    if (fleet_key.empty()) {
        co_return error_reply(http::status::bad_request, "Fleet API key is required for LAN Auto-Pair");
    }
    // Every desk that hears it drops an advert whose key could not stand in a
    // header line, so such an advert would be reported active and pair no one.
    if (net::breaks_header_line(fleet_key)) {
        co_return error_reply(http::status::bad_request, "Fleet API key contains invalid characters");
    }
    std::string cafe_id;
    std::string desk_id;
    {
        std::lock_guard lock(app.mutex);
        cafe_id = sanitize_id_or_default(req.cafe_id.value, app.inner.config.cafe_id);
        desk_id = app.inner.config.desk_id;
    }
    std::string api_url;
    if (!trim_unicode_ws(req.api_url.value).empty()) {
        // Desks sign in to the address the advert names, by the rule every
        // sign-in follows; one they would refuse would pair no one.
        Result<std::string> service = engine::service_url_from(req.api_url.value);
        if (!service) co_return error_reply(http::status::bad_request, service.error());
        api_url = std::move(service.value());
    } else {
        std::lock_guard lock(app.mutex);
        api_url = app.inner.config.api_url;
    }
    // A desk reads one datagram of at most this size: a longer advert could
    // never pair anyone, so it is refused rather than reported active. Each
    // datagram names the desk id in force when it goes out, and the settings
    // may lengthen it while the advert runs: the advert must fit with the
    // longest id they allow, and with today's if that is longer.
    const auto advert_bytes = [&](const std::string& from_desk) {
        return engine::build_lan_pairing_advert({api_url, cafe_id, fleet_key, from_desk}).size();
    };
    const std::size_t datagram_bytes =
        std::max(advert_bytes(desk_id), advert_bytes(std::string(MAX_ID_LENGTH, 'D')));
    if (datagram_bytes > engine::LAN_PAIRING_BUFFER_BYTES) {
        co_return error_reply(http::status::bad_request,
                              "LAN Auto-Pair advert too large: " + std::to_string(datagram_bytes) +
                                  " bytes, at most " + std::to_string(engine::LAN_PAIRING_BUFFER_BYTES) +
                                  " fit in one datagram");
    }
    const std::uint64_t duration = std::clamp(req.duration_secs.value, MIN_ADVERT_SECS, MAX_ADVERT_SECS);
    const std::uint64_t expires_at = unix_now() + duration;
    {
        std::lock_guard lock(app.mutex);
        app.inner.config.cafe_id = cafe_id;
        app.inner.lan_advert = LanAdvert{std::move(api_url), cafe_id, fleet_key, expires_at};
    }
    save_config(app);
    append_log(app, "ok",
               "LAN Auto-Pair active for " + std::to_string(duration / 60) +
                   " min on UDP:" + std::to_string(engine::LAN_PAIRING_PORT) + " (cafe '" + cafe_id +
                   "'). Open TarnevoCafe on other desks to connect automatically.");

    json::Object reply;
    reply.emplace("expires_at", json::Value(expires_at));
    reply.emplace("ok", json::Value(true));
    reply.emplace("state", serialize_snapshot_value(snapshot_state(app)));
    co_return value_reply(http::status::ok, json::Value(std::move(reply)));
}

boost::asio::awaitable<Response> handle_lan_stop(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    AppState& app = *st.app;
    {
        std::lock_guard lock(app.mutex);
        app.inner.lan_advert.reset();
    }
    append_log_str(app, "info", "LAN Auto-Pair broadcast stopped.");
    co_return ok_state_reply(app);
}

}  // namespace tarnevo::api
