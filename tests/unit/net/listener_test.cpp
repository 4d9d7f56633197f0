// The listener both servers open: it accepts on the port it reports, a port
// another listener holds is refused with the system's own text, and a fixed
// port whose last connections still linger can be taken back at once when
// asked for.

#include "net/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <array>

namespace tarnevo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const tcp::endpoint LOOPBACK_ANY_PORT(asio::ip::address_v4::loopback(), 0);

TEST(OpenListenerTest, AcceptsOnThePortItReports) {
    for (const PortRebind rebind : {PortRebind::not_needed, PortRebind::at_once}) {
        asio::io_context io;
        auto listener = open_listener(io.get_executor(), LOOPBACK_ANY_PORT, rebind);
        ASSERT_TRUE(listener) << listener.error();
        const tcp::endpoint local = listener->local_endpoint();
        EXPECT_NE(local.port(), 0);
        tcp::socket client(io);
        client.connect(local);
        tcp::socket served(io);
        listener->accept(served);
        EXPECT_EQ(served.remote_endpoint(), client.local_endpoint());
    }
}

TEST(OpenListenerTest, APortInUseIsRefusedWithTheSystemsText) {
    for (const PortRebind rebind : {PortRebind::not_needed, PortRebind::at_once}) {
        asio::io_context io;
        auto first = open_listener(io.get_executor(), LOOPBACK_ANY_PORT, rebind);
        ASSERT_TRUE(first) << first.error();
        auto second = open_listener(io.get_executor(), first->local_endpoint(), rebind);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), boost::system::error_code(asio::error::address_in_use).message());
    }
}

// Listens on a fresh port with `rebind`, serves one connection that the
// server side closes first (so its end lingers), stops listening, and tells
// whether a new listener with the same `rebind` takes the port back at once.
bool rebinds_after_a_closed_connection(PortRebind rebind) {
    asio::io_context io;
    auto listener = open_listener(io.get_executor(), LOOPBACK_ANY_PORT, rebind);
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) return false;
    const tcp::endpoint local = listener->local_endpoint();
    tcp::socket client(io);
    client.connect(local);
    tcp::socket served(io);
    listener->accept(served);
    served.close();
    // The end of the stream proves the server's close has reached the client.
    std::array<char, 1> byte;
    boost::system::error_code ec;
    asio::read(client, asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
    client.close();
    listener->close();
    return open_listener(io.get_executor(), local, rebind).ok();
}

TEST(OpenListenerTest, AFixedPortIsTakenBackAtOnce) {
    EXPECT_TRUE(rebinds_after_a_closed_connection(PortRebind::at_once));
#ifndef _WIN32
    // What the option is for: without it the lingering end holds the port.
    EXPECT_FALSE(rebinds_after_a_closed_connection(PortRebind::not_needed));
#endif
}

}  // namespace
}  // namespace tarnevo::net
