#pragma once
// The one way the client opens a TCP port to listen on: the local API and
// the LAN asset server both come through here.

#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnevo::net {

// Whether a run of the client must be able to take back at once a port an
// earlier run held.
enum class PortRebind {
    // A port the system picks (`...:0`) is a new one each run.
    not_needed,
    // A fixed port: a desk restarted while peers still held connections to
    // it must not find it taken by their lingering ends.
    at_once,
};

// A listener on `where`, kept out of every process the client starts, or the
// system's text of why it could not be opened, bound or put to listening.
Result<boost::asio::ip::tcp::acceptor> open_listener(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp::endpoint& where,
                                                     PortRebind rebind);

// The platform's part of `PortRebind::at_once`, on an open acceptor not yet bound.
boost::system::error_code allow_rebind_at_once(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace tarnevo::net
