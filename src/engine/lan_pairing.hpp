#pragma once
// LAN pairing: one desk advertises a fleet key on the café LAN, and every
// desk that is not signed in and hears it signs itself in with that key.
// The key travels in clear text; pairing is meant for a trusted café LAN.

#include "engine/measure.hpp"
#include "engine/pairing_gate.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::engine {

inline constexpr std::string_view LAN_PAIRING_MAGIC = "tarnevo_lan_v1";
inline constexpr std::uint16_t LAN_PAIRING_PORT = 41973;
inline constexpr std::chrono::seconds LAN_ADVERT_PERIOD{2};
// What a listener reads of one datagram; a longer advert can pair nobody.
inline constexpr std::size_t LAN_PAIRING_BUFFER_BYTES = 2048;
inline constexpr std::string_view PAIRING_DEFAULT_FROM_DESK = "primary";

struct LanPairingAdvert {
    std::string api_url;
    std::string cafe_id;
    std::string fleet_key;
    std::string from_desk;
};

// The datagram: compact JSON, keys in byte order, with the magic.
std::string build_lan_pairing_advert(const LanPairingAdvert& advert);
// The advert a datagram carries, missing members given their defaults; none
// for anything that is not one of ours or carries no fleet key.
std::optional<LanPairingAdvert> parse_lan_pairing_advert(std::string_view datagram);

// Where adverts go: the limited broadcast address. Tests send elsewhere.
boost::asio::ip::udp::endpoint lan_pairing_broadcast_destination();
// Where the listener binds: every IPv4 interface.
boost::asio::ip::udp::endpoint lan_pairing_listen_endpoint();

// One cycle of the advert loop at `now`: the datagram to send while the
// advert lasts; an expired advert is cleared and gives none.
std::optional<std::string> due_lan_advert(AppState& state, std::uint64_t now);

// Broadcasts the advert every 2 s while it lasts, the first at once. Never returns.
boost::asio::awaitable<void> lan_advert_loop(std::shared_ptr<AppState> state,
                                             boost::asio::ip::udp::endpoint destination);

// What follows a successful pairing besides the sign-in; the client turns
// its own autostart on, tests look on.
using AutostartOn = std::function<void()>;
AutostartOn own_autostart_on();

// Acts on one received datagram: a desk that is not signed in follows an
// advert for its own service when `gate` lets it try. The attempt runs as a
// task of its own on the caller's executor, so this returns at once and the
// listener reads on; a benchmark after a pairing runs as another task.
boost::asio::awaitable<void> handle_pairing_datagram(std::shared_ptr<AppState> state,
                                                     std::shared_ptr<const MeasureTools> tools,
                                                     AutostartOn autostart_on,
                                                     std::shared_ptr<PairingGate> gate,
                                                     std::string_view datagram);

// Hears adverts on `where`, one datagram at a time. Returns only when `where`
// cannot be bound.
boost::asio::awaitable<void> lan_pairing_listener(
    std::shared_ptr<AppState> state, std::shared_ptr<const MeasureTools> tools,
    boost::asio::ip::udp::endpoint where, AutostartOn autostart_on = own_autostart_on(),
    std::shared_ptr<PairingGate> gate = std::make_shared<PairingGate>());

}  // namespace tarnevo::engine
