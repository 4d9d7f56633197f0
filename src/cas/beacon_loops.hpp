#pragma once
// The two beacon tasks: telling the café what this desk holds, and hearing
// what the others hold.

#include "cas/beacon.hpp"
#include "cas/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnevo::cas {

inline constexpr std::chrono::seconds CAS_BEACON_PERIOD{10};

// Where beacons go: the limited broadcast address. Tests send to loopback instead.
boost::asio::ip::udp::endpoint beacon_broadcast_destination();
// Where the listener binds: every IPv4 interface.
boost::asio::ip::udp::endpoint beacon_listen_endpoint();

// Sends one beacon now (when there is a café id and a cached asset), then
// one every period, each from a fresh socket. `asset_port` is the port the
// beacon tells peers to fetch from. Never returns.
boost::asio::awaitable<void> cas_beacon_sender(std::shared_ptr<CasStore> store,
                                               boost::asio::ip::udp::endpoint destination,
                                               std::uint16_t asset_port = LAN_ASSET_PORT);

// Records the beacons of this café's desks in the peer table. Returns only
// when `where` cannot be bound.
boost::asio::awaitable<void> cas_beacon_listener(std::shared_ptr<CasStore> store,
                                                 boost::asio::ip::udp::endpoint where);

// The same on a socket already bound. Never returns.
boost::asio::awaitable<void> listen_for_beacons(std::shared_ptr<CasStore> store,
                                                boost::asio::ip::udp::socket socket);

}  // namespace tarnevo::cas
