#pragma once
// The desk's WebSocket client, for its one long-lived session with the
// service's scheduler. Linux speaks the protocol over Asio/Beast with
// OpenSSL; Windows uses WinHTTP's WebSocket support.

#include "base/result.hpp"
#include "net/http_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tarnevo::net {

// The largest message the desk accepts; a bigger one is a read error.
inline constexpr std::size_t MAX_WEBSOCKET_MESSAGE = 16 * 1024 * 1024;

// `close` returns within this, however the master behaves. A live master
// answers a Close at once; one that hangs must not hold up a pause, or the
// reconnect after it, for as long as a request may take.
inline constexpr std::chrono::milliseconds WEBSOCKET_CLOSE_GRACE{5000};

struct WsIncoming {
    enum class Kind {
        text,    // `payload` holds the message
        binary,  // `payload` holds the message; the desk ignores these
        closed,  // a Close frame came (however TCP ended after it) or the stream ended cleanly
    };
    Kind kind = Kind::text;
    std::string payload;
};

// One open connection. Pings are answered by the client itself and pongs
// never surface. One `receive` may run at the same time as one `send_text`
// or `close`; calls of one kind must not overlap. Connect and make every call
// from coroutines on one strand: the Linux client runs its own steps (and its
// keep-alive timer) on the caller's executor.
class WebSocket {
public:
    virtual ~WebSocket() = default;

    // The next whole message. Fails (with the client's own text) on a read
    // error: a broken connection, a protocol violation, an oversized message.
    virtual boost::asio::awaitable<Result<WsIncoming>> receive() = 0;

    // Sends one text frame.
    virtual boost::asio::awaitable<Status> send_text(std::string text) = 0;

    // Sends a Close frame without a status code and flushes it, and returns
    // within WEBSOCKET_CLOSE_GRACE. Failures are ignored: the connection is
    // being given up either way.
    virtual boost::asio::awaitable<void> close() = 0;
};

// Opens a ws:// or wss:// URL with a plain client handshake (no extra
// header, subprotocol or extension). wss is verified against the system's
// certificate store. Connecting is bounded by the settings' connect time-out
// and the handshake by their request time-out (no bounds when null).
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_websocket(
    std::string url, const HttpClientSettings* settings);

}  // namespace tarnevo::net
