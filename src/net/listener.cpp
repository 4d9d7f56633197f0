#include "net/listener.hpp"

#include "host/socket_private.hpp"

#include <cstdint>

namespace tarnevo::net {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor> open_listener(const asio::any_io_executor& executor, const tcp::endpoint& where,
                                    PortRebind rebind) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    listener.open(where.protocol(), ec);
    // Private from the start: the local API's window may be started before
    // serving begins, and an inherited listener would outlive the client.
    if (!ec) host::keep_socket_private(static_cast<std::uintptr_t>(listener.native_handle()));
    if (!ec && rebind == PortRebind::at_once) ec = allow_rebind_at_once(listener);
    if (!ec) listener.bind(where, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return listener;
}

}  // namespace tarnevo::net
