#pragma once
// The Linux WebSocket client with its idle limit chosen by the caller.
// `connect_websocket` uses WEBSOCKET_IDLE_LIMIT; tests shorten it so that a
// dead peer is found out within seconds.

#include "net/websocket.hpp"

#include <chrono>

namespace tarnevo::net {

// While a receive is pending, a peer silent this long is taken for dead; it
// is pinged half-way through.
inline constexpr std::chrono::milliseconds WEBSOCKET_IDLE_LIMIT{60000};

boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_beast_websocket(
    std::string url, const HttpClientSettings* settings, std::chrono::milliseconds idle_limit);

}  // namespace tarnevo::net
