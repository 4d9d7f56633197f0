#include "support/held_body.hpp"

#include "support/process_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace tarnevo::test {

namespace {

// The bytes waiting unread in the receive queue of the loopback TCP
// connection from port `from` to port `to`, as the kernel of this network
// namespace counts them; none while there is no such connection. Under Wine
// the Linux table is read through the drive that maps the root folder.
std::optional<unsigned long> unread_bytes(std::uint16_t from, std::uint16_t to) {
#ifdef _WIN32
    std::ifstream table("Z:/proc/net/tcp");
#else
    std::ifstream table("/proc/net/tcp");
#endif
    std::string line;
    std::getline(table, line);  // the column names
    // Each row: slot, local address:port, remote address:port, state,
    // send queue:receive queue, ...; the numbers in hex.
    const auto after_colon = [](const std::string& field) {
        return std::stoul(field.substr(field.find(':') + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        if (after_colon(local) == to && after_colon(remote) == from) return after_colon(queues);
    }
    return std::nullopt;
}

}  // namespace

std::optional<HttpReply> post_with_last_byte_held(ClientUnderTest& client, const std::string& target,
                                                  const std::string& body,
                                                  const std::function<void()>& meanwhile) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), client.boot().port}, ec);
    if (ec) return std::nullopt;
    const std::string head =
        "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tarnevo-local-token: " + client.boot().token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head + body.substr(0, body.size() - 1)), ec);
    if (ec) return std::nullopt;
    // Read by the client, not merely delivered to its socket: the request is
    // then the client's to finish.
    const auto own_port = socket.local_endpoint(ec).port();
    if (ec || !wait_until([&] { return unread_bytes(own_port, client.boot().port) == 0ul; },
                          std::chrono::seconds(60))) {
        return std::nullopt;
    }
    meanwhile();
    asio::write(socket, asio::buffer(body.substr(body.size() - 1)), ec);
    if (ec) return std::nullopt;
    boost::beast::flat_buffer buffer;
    HttpReply reply;
    boost::beast::http::read(socket, buffer, reply, ec);
    if (ec) return std::nullopt;
    return reply;
}

}  // namespace tarnevo::test
