#include "net/listener.hpp"

namespace tarnevo::net {

boost::system::error_code allow_rebind_at_once(boost::asio::ip::tcp::acceptor& acceptor) {
    // Without it the port stays taken while the last run's connections wait out TIME_WAIT.
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    return ec;
}

}  // namespace tarnevo::net
