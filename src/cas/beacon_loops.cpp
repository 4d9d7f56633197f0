/*
 * Joins the beacon rules to real sockets: one endless task announces the cached digests, the other
 * turns received datagrams into peer table entries. Both work on one shared CasStore and take its
 * mutex for the fields they touch. The listener binds its socket first and then hands it to the
 * receiving loop, which can also be started on a socket bound elsewhere.
 */
#include "cas/beacon_loops.hpp"

#include "base/clock.hpp"
#include "base/sleep.hpp"
#include "net/datagram.hpp"

#include <boost/asio/this_coro.hpp>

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
        // The lock covers only this copy. Listing the folder and sending come after it is
        // released, so a slow disk or network does not hold up other users of the store.
        std::lock_guard lock(store.mutex);
        cafe_id = store.cafe_id;
    }
    auto datagram = build_cas_beacon(cafe_id, list_cached_hashes(store.root), asset_port);
    if (datagram) net::send_datagram(executor, *datagram, destination);
}

void hear_beacon(CasStore& store, std::string_view datagram, const std::string& source_ip) {
    auto heard = parse_cas_beacon(datagram, source_ip);
    if (!heard) return;
    const std::uint64_t now = unix_now();
    std::lock_guard lock(store.mutex);
    // The café id is compared and the table changed under one lock, so the id cannot change
    // between the two.
    record_beacon(store.peers, store.cafe_id, std::move(*heard), now);
}

}  // namespace

asio::awaitable<void> cas_beacon_sender(std::shared_ptr<CasStore> store, udp::endpoint destination,
                                        std::uint16_t asset_port) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The café id and the folder are read anew each round, so a change to either shows up in
        // the next beacon, about ten seconds later at most.
        send_beacon(executor, *store, destination, asset_port);
        co_await sleep_for(CAS_BEACON_PERIOD);
    }
}

asio::awaitable<void> cas_beacon_listener(std::shared_ptr<CasStore> store, udp::endpoint where) {
    auto socket = net::bind_datagram_socket(co_await asio::this_coro::executor, where);
    if (!socket) co_return;
    co_await listen_for_beacons(std::move(store), std::move(*socket));
}

// The handler captures its own shared_ptr, which keeps the store alive for as long as the handler
// exists.
asio::awaitable<void> listen_for_beacons(std::shared_ptr<CasStore> store, udp::socket socket) {
    // Named before the call: GCC 12 copies a temporary argument of a coroutine bytewise.
    net::DatagramHandler hear = [store](std::string_view datagram,
                                        const udp::endpoint& source) -> asio::awaitable<void> {
        hear_beacon(*store, datagram, source.address().to_string());
        co_return;
    };
    // Longer than any beacon a desk sends: not one of ours, and dropped unread.
    co_await net::receive_datagrams(std::move(socket), CAS_BEACON_BUFFER_BYTES, std::move(hear));
}

}  // namespace tarnevo::cas
