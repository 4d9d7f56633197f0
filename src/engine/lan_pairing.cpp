#include "engine/lan_pairing.hpp"

#include "base/clock.hpp"
#include "base/sleep.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "engine/protocol.hpp"
#include "engine/service.hpp"
#include "host/autostart.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "net/datagram.hpp"
#include "net/http_client.hpp"
#include "state/config.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnevo::engine {

namespace asio = boost::asio;
using asio::ip::udp;

std::string build_lan_pairing_advert(const LanPairingAdvert& advert) {
    json::Object members;
    members.emplace("api_url", json::Value(advert.api_url));
    members.emplace("cafe_id", json::Value(advert.cafe_id));
    members.emplace("fleet_key", json::Value(advert.fleet_key));
    members.emplace("from_desk", json::Value(advert.from_desk));
    members.emplace("magic", json::Value(LAN_PAIRING_MAGIC));
    return json::write_compact(json::Value(std::move(members)));
}

std::optional<LanPairingAdvert> parse_lan_pairing_advert(std::string_view datagram) {
    auto parsed = json::parse(datagram);
    if (!parsed || !parsed.value().is_object()) return std::nullopt;
    const json::Value& message = parsed.value();
    if (read_string(message, "magic") != LAN_PAIRING_MAGIC) return std::nullopt;
    LanPairingAdvert advert;
    const std::optional<std::string> fleet_key = read_string(message, "fleet_key");
    if (!fleet_key || fleet_key->empty()) return std::nullopt;
    // The key as the sign-in sends it, so that the pairing gate knows a key
    // it saw refused whatever blanks come around it next time.
    advert.fleet_key = trim_unicode_ws(*fleet_key);
    // A key that cannot travel in a header is no key, nor is one of blanks;
    // trying either would cost an attempt for nothing.
    if (advert.fleet_key.empty() || net::breaks_header_line(advert.fleet_key)) return std::nullopt;
    advert.api_url = read_string(message, "api_url").value_or(std::string(DEFAULT_API_URL));
    advert.cafe_id = read_string(message, "cafe_id").value_or(std::string(DEFAULT_CAFE_ID));
    advert.from_desk = read_string(message, "from_desk").value_or(std::string(PAIRING_DEFAULT_FROM_DESK));
    return advert;
}

udp::endpoint lan_pairing_broadcast_destination() {
    return {asio::ip::address_v4::broadcast(), LAN_PAIRING_PORT};
}

udp::endpoint lan_pairing_listen_endpoint() {
    return {asio::ip::address_v4::any(), LAN_PAIRING_PORT};
}

std::optional<std::string> due_lan_advert(AppState& state, std::uint64_t now) {
    LanPairingAdvert advert;
    {
        std::lock_guard lock(state.mutex);
        std::optional<LanAdvert>& running = state.inner.lan_advert;
        if (!running) return std::nullopt;
        if (now >= running->expires_at) {
            running.reset();
            return std::nullopt;
        }
        advert = LanPairingAdvert{running->api_url, running->cafe_id, running->fleet_key,
                                  state.inner.config.desk_id};
    }
    return build_lan_pairing_advert(advert);
}

namespace {

bool signed_in(AppState& state) {
    std::lock_guard lock(state.mutex);
    return !state.inner.config.auth_token.empty();
}

}  // namespace

asio::awaitable<void> lan_advert_loop(std::shared_ptr<AppState> state, udp::endpoint destination) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (auto datagram = due_lan_advert(*state, unix_now()))
            net::send_datagram(executor, *datagram, destination);
        co_await sleep_for(LAN_ADVERT_PERIOD);
    }
}

AutostartOn own_autostart_on() {
    return [] {
        // Pairing counts without it: the desk is signed in either way.
        if (auto exe = host::current_exe_path()) (void)host::toggle_autostart(true, host::path_to_utf8(*exe));
    };
}

namespace {

// What the pairing's tasks report if they stop on a bug.
std::function<void(std::string)> warn_into_log(const std::shared_ptr<AppState>& state) {
    return [state](std::string text) { append_log(*state, "warn", std::move(text)); };
}

// One attempt with an advert the gate let through: the sign-in, and what
// follows a pairing.
asio::awaitable<void> pair_through_advert(std::shared_ptr<AppState> state,
                                          std::shared_ptr<const MeasureTools> tools, AutostartOn autostart_on,
                                          PairingAttempt attempt, LanPairingAdvert advert,
                                          std::string desk_id) {
    const KeySignIn outcome = co_await api_key_sign_in(*state, KeySignInBy::lan_pairing, advert.api_url,
                                                       advert.fleet_key, advert.cafe_id, std::move(desk_id));
    attempt.finish(outcome.end == KeySignInEnd::key_rejected);
    if (outcome.end != KeySignInEnd::signed_in) co_return;
    std::string cafe_id;
    {
        std::lock_guard lock(state->mutex);
        state->inner.lan_auto_paired_from = advert.from_desk;
        // The advert's id as the sign-in stored it, cleaned.
        cafe_id = state->inner.config.cafe_id;
    }
    autostart_on();
    append_log(*state, "ok",
               "Auto-paired via LAN from '" + advert.from_desk + "' into cafe '" + cafe_id + "'.");
    auto executor = co_await asio::this_coro::executor;
    spawn_logged(executor, warn_into_log(state), "Benchmark", run_benchmark_task(state, tools));
}

}  // namespace

asio::awaitable<void> handle_pairing_datagram(std::shared_ptr<AppState> state,
                                              std::shared_ptr<const MeasureTools> tools,
                                              AutostartOn autostart_on, std::shared_ptr<PairingGate> gate,
                                              std::string_view datagram) {
    if (signed_in(*state)) co_return;
    std::optional<LanPairingAdvert> advert = parse_lan_pairing_advert(datagram);
    if (!advert) co_return;
    std::string desk_id;
    {
        std::lock_guard lock(state->mutex);
        // Anyone on the LAN can send an advert: following one for another
        // service would hand this desk, its tasks and its pages to whoever
        // runs that service.
        if (normalized_service_url(advert->api_url) != normalized_service_url(state->inner.config.api_url)) {
            co_return;
        }
        desk_id = state->inner.config.desk_id;
    }
    // Adverts that arrive while an attempt runs, or too soon after one, are
    // dropped rather than queued: the listener never waits on the service.
    std::optional<PairingAttempt> attempt = gate->try_start(advert->fleet_key);
    if (!attempt) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The task owns the attempt, which ends with it however it ends.
    spawn_logged(executor, warn_into_log(state), "LAN pairing",
                 pair_through_advert(state, tools, std::move(autostart_on), std::move(*attempt),
                                     std::move(*advert), std::move(desk_id)));
}

asio::awaitable<void> lan_pairing_listener(std::shared_ptr<AppState> state,
                                           std::shared_ptr<const MeasureTools> tools, udp::endpoint where,
                                           AutostartOn autostart_on, std::shared_ptr<PairingGate> gate) {
    auto socket = net::bind_datagram_socket(co_await asio::this_coro::executor, where);
    if (!socket) co_return;
    // Named before the call: GCC 12 copies a temporary argument of a coroutine bytewise.
    net::DatagramHandler hear = [state, tools, autostart_on, gate](
                                    std::string_view datagram,
                                    const udp::endpoint&) -> asio::awaitable<void> {
        co_await handle_pairing_datagram(state, tools, autostart_on, gate, datagram);
    };
    // A longer datagram cannot be a whole advert: dropped unread.
    co_await net::receive_datagrams(std::move(*socket), LAN_PAIRING_BUFFER_BYTES, std::move(hear));
}

}  // namespace tarnevo::engine
