#pragma once
// UDP on the café LAN: broadcasting one datagram, and hearing datagrams that
// anyone on the LAN can send.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace tarnevo::net {

// Room for the largest UDP payload, so a datagram is never cut short. A
// receive that truncates is an error on Windows, and Wine reports that error
// for one operation twice, which crashes the I/O loop; with this much room it
// never happens, and a listener drops whatever is longer than its own limit.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65536;
inline constexpr std::chrono::seconds RECEIVE_ERROR_PAUSE{2};

// Sends `datagram` once from a fresh socket with broadcast allowed. Every
// failure costs only this datagram; nothing waits.
void send_datagram(const boost::asio::any_io_executor& executor, std::string_view datagram,
                   const boost::asio::ip::udp::endpoint& destination);

// A socket bound to `where` that no child process inherits; none when it
// cannot be bound.
std::optional<boost::asio::ip::udp::socket> bind_datagram_socket(const boost::asio::any_io_executor& executor,
                                                                 const boost::asio::ip::udp::endpoint& where);

using DatagramHandler = std::function<boost::asio::awaitable<void>(
    std::string_view datagram, const boost::asio::ip::udp::endpoint& source)>;

// For ever: one datagram of at most `limit` bytes at a time to `handle`,
// awaited before the next is read; longer ones are dropped, and a receive
// error pauses the loop for RECEIVE_ERROR_PAUSE.
boost::asio::awaitable<void> receive_datagrams(boost::asio::ip::udp::socket socket, std::size_t limit,
                                               DatagramHandler handle);

}  // namespace tarnevo::net
