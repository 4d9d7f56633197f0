#pragma once
// The desk's asset server for the other desks of its café: plain HTTP on a
// fixed port, one route, answered only to a desk that proves it shares the
// café id and the sign-in token.

#include "cas/store.hpp"
#include "host/file_io.hpp"
#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace tarnevo::cas {

struct LanAssetAnswer {
    unsigned status = 0;
    std::optional<host::ReadFile> file;  // set with 200 only
};

// Checks the digest, then the proof (`proof` none when the header is
// missing), then opens the asset. Reads the café id and proof key afresh, so
// a sign-in or sign-out applies to the next request. A signed-out desk
// refuses every request: anyone can compute the proof of an empty token.
LanAssetAnswer serve_lan_asset(CasStore& store, std::string_view digest,
                               std::optional<std::string_view> proof);

// The router of the asset server: the one route for GET and HEAD, 405 for
// other methods on it, 404 elsewhere, all with empty bodies.
net::Reply route_lan_request(CasStore& store, const net::IncomingRequest& in);

// What any host on the LAN may take of the desk: the caps on connections,
// the request and response deadlines, and no request body.
net::ServerLimits lan_server_limits();

// Serves the store on `listener` until `stop_signal` completes. Tests give
// tighter `limits` so that a cap or deadline shows in moments.
boost::asio::awaitable<void> serve_lan_assets(std::shared_ptr<CasStore> store,
                                              boost::asio::ip::tcp::acceptor listener,
                                              boost::asio::awaitable<void> stop_signal,
                                              net::ServerLimits limits = lan_server_limits());

// Binds 0.0.0.0:41974 and serves for the life of the process. A port that
// cannot be bound ends it at once: the desk then shares nothing.
boost::asio::awaitable<void> cas_lan_server(std::shared_ptr<CasStore> store);

}  // namespace tarnevo::cas
