#pragma once
// What the Linux HTTP and WebSocket clients share: the TLS client context,
// connecting within a deadline, and the TLS handshake with the checks that
// make it worth having (SNI, chain to the trust store, host name).

#include "base/result.hpp"
#include "net/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

namespace tarnevo::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// A deadline far enough away to mean "none" without overflowing time arithmetic.
inline constexpr auto NO_DEADLINE = std::chrono::hours(24 * 365);

// TLS 1.2 or later, verified against the system's trust store (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured, as everywhere OpenSSL is used).
Status init_client_tls(boost::asio::ssl::context& context);

// The failure texts both clients put after the stage they name.
std::string describe_net_error(const boost::system::error_code& ec);

// Resolves and connects to `peer`, both by `deadline`; the failure text names
// the cause only, the caller adds the stage.
boost::asio::awaitable<Status> connect_by(boost::beast::tcp_stream& stream, const Url& peer,
                                          SteadyTime deadline);

// Client side of the TLS handshake with `url`'s host: SNI for names, the
// certificate chained to the trust store and naming the host. The stream's own
// expiry bounds it. The failure text names the stage and the peer.
boost::asio::awaitable<Status> tls_handshake(boost::asio::ssl::stream<boost::beast::tcp_stream>& tls,
                                             const Url& url);

}  // namespace tarnevo::net
