#include "net/listener.hpp"

namespace tarnevo::net {

boost::system::error_code allow_rebind_at_once(boost::asio::ip::tcp::acceptor&) {
    // Nothing to set: on Windows SO_REUSEADDR would let another program bind
    // the same port beside ours.
    return {};
}

}  // namespace tarnevo::net
