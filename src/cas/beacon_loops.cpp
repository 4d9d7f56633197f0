#include "cas/beacon_loops.hpp"

#include "base/clock.hpp"
#include "base/sleep.hpp"
#include "host/socket_private.hpp"
#include "net/datagram.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tarnevo::cas {

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint beacon_broadcast_destination() {
    return {asio::ip::address_v4::broadcast(), CAS_BEACON_PORT};
}

udp::endpoint beacon_listen_endpoint() {
    return {asio::ip::address_v4::any(), CAS_BEACON_PORT};
}

namespace {

// One beacon, if there is anything to say. Every failure costs only this beacon.
void send_beacon(const asio::any_io_executor& executor, CasStore& store, const udp::endpoint& destination,
                 std::uint16_t asset_port) {
    std::string cafe_id;
    {
        std::lock_guard lock(store.mutex);
        cafe_id = store.cafe_id;
    }
    auto datagram = build_cas_beacon(cafe_id, list_cached_hashes(store.root), asset_port);
    if (!datagram) return;
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) host::keep_socket_private(static_cast<std::uintptr_t>(socket.native_handle()));
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::broadcast(true), ignored);
    // A datagram of a few KB leaves at once; there is nothing to wait for.
    socket.send_to(asio::buffer(*datagram), destination, 0, ignored);
}

void hear_beacon(CasStore& store, std::string_view datagram, const std::string& source_ip) {
    auto heard = parse_cas_beacon(datagram, source_ip);
    if (!heard) return;
    const std::uint64_t now = unix_now();
    std::lock_guard lock(store.mutex);
    record_beacon(store.peers, store.cafe_id, std::move(*heard), now);
}

}  // namespace

asio::awaitable<void> cas_beacon_sender(std::shared_ptr<CasStore> store, udp::endpoint destination,
                                        std::uint16_t asset_port) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        send_beacon(executor, *store, destination, asset_port);
        co_await sleep_for(CAS_BEACON_PERIOD);
    }
}

asio::awaitable<void> cas_beacon_listener(std::shared_ptr<CasStore> store, udp::endpoint where) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(where.protocol(), ec);
    // A task started with inherited handles must not keep the beacon port.
    if (!ec) host::keep_socket_private(static_cast<std::uintptr_t>(socket.native_handle()));
    if (!ec) socket.bind(where, ec);
    if (ec) co_return;
    co_await listen_for_beacons(std::move(store), std::move(socket));
}

asio::awaitable<void> listen_for_beacons(std::shared_ptr<CasStore> store, udp::socket socket) {
    boost::system::error_code ec;
    std::vector<char> buffer(net::MAX_UDP_PAYLOAD);
    for (;;) {
        udp::endpoint source;
        const std::size_t size = co_await socket.async_receive_from(
            asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_await sleep_for(BEACON_RECEIVE_ERROR_PAUSE);
            continue;
        }
        // Longer than any beacon a desk sends: not one of ours.
        if (size > CAS_BEACON_BUFFER_BYTES) continue;
        hear_beacon(*store, std::string_view(buffer.data(), size), source.address().to_string());
    }
}

}  // namespace tarnevo::cas
