#pragma once
// The desk's WebSocket client as the WebSocket tests use it.

#include "net/websocket.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace tarnevo::test {

// Connects with the default client settings; a failure throws, failing the test.
inline boost::asio::awaitable<std::shared_ptr<net::WebSocket>> connect_or_throw(std::string url) {
    static const net::HttpClientSettings settings;
    auto socket = co_await net::connect_websocket(std::move(url), &settings);
    if (!socket) throw std::runtime_error("connect failed: " + socket.error());
    co_return *socket;
}

}  // namespace tarnevo::test
