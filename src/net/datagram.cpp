/*
 * Sends single UDP datagrams from short-lived sockets and runs an endless receive loop over a
 * socket that it takes over by value. Socket errors are taken as error codes: a send gives up
 * silently, a bind returns nothing, and a receive pauses and tries again.
 */
#include "net/datagram.hpp"

#include "base/sleep.hpp"
#include "host/socket_private.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tarnevo::net {

namespace asio = boost::asio;
using asio::ip::udp;

void send_datagram(const asio::any_io_executor& executor, std::string_view datagram,
                   const udp::endpoint& destination) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) host::keep_socket_private(static_cast<std::uintptr_t>(socket.native_handle()));
    // Port 0 lets the system pick any free port for the sender.
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return;
    boost::system::error_code ignored;
    // The system refuses a send to a broadcast address without this option.
    socket.set_option(asio::socket_base::broadcast(true), ignored);
    // A datagram of a few KB leaves at once; there is nothing to wait for.
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), destination, 0, ignored);
}

std::optional<udp::socket> bind_datagram_socket(const asio::any_io_executor& executor,
                                                const udp::endpoint& where) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(where.protocol(), ec);
    // A task started with inherited handles must not keep the port.
    if (!ec) host::keep_socket_private(static_cast<std::uintptr_t>(socket.native_handle()));
    if (!ec) socket.bind(where, ec);
    if (ec) return std::nullopt;
    return socket;
}

asio::awaitable<void> receive_datagrams(udp::socket socket, std::size_t limit, DatagramHandler handle) {
    // One buffer serves every round, so the view given to the handler holds only until its await
    // ends; a handler must copy what it keeps.
    std::vector<char> buffer(MAX_UDP_PAYLOAD);
    for (;;) {
        udp::endpoint source;
        boost::system::error_code ec;
        const std::size_t size = co_await socket.async_receive_from(
            asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // An error that persists would otherwise make this loop spin.
            co_await sleep_for(RECEIVE_ERROR_PAUSE);
            continue;
        }
        if (size > limit) continue;
        co_await handle(std::string_view(buffer.data(), size), source);
    }
}

}  // namespace tarnevo::net
