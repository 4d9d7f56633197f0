#pragma once
// A small HTTP/1.1 server: one coroutine per connection, a deadline on every
// read and write, and a graceful stop that lets requests in progress finish.

#include "host/file_io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnevo::net {

namespace http = boost::beast::http;

inline constexpr std::size_t MAX_BODY_BYTES = 2 * 1024 * 1024;
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;

enum class BodyRead { complete, too_large, failed };

// A request as it arrived. The body is read before routing, at most
// MAX_BODY_BYTES of it; what happened to it is told apart so that routes that
// need the body can refuse it and routes that do not can ignore it.
struct IncomingRequest {
    http::request<http::string_body> message;
    BodyRead body_read = BodyRead::complete;
    std::string body_error;  // the reader's reason when body_read is failed
    // The header passed MAX_HEADER_BYTES: `message` is then empty and the
    // handler answers the refusal, so that it meets the same outgoing layers
    // as every other reply. The connection closes after it.
    bool header_too_large = false;
};

using Response = http::response<http::string_body>;

// What a handler answers. A file body is sent from the open file piece by
// piece, so an asset of any size costs the server no more memory than a
// small one; the message's own body then stays empty.
struct Reply {
    Reply(Response message) : message(std::move(message)) {}  // most answers are plain
    Reply(Response message, host::ReadFile file) : message(std::move(message)), file(std::move(file)) {}

    Response message;
    std::optional<host::ReadFile> file;
};

using RequestHandler = std::function<boost::asio::awaitable<Reply>(const IncomingRequest&)>;
// Receives the text of an exception that escaped a connection: a bug, never an expected failure.
using BugReporter = std::function<void(const std::string&)>;

// The defaults suit the local API, which only the desk's own browser reaches;
// a server open to other machines tightens them.
struct ServerLimits {
    // Connections served at once, in total and from one source address. A
    // connection over either cap is closed as soon as it is accepted, so the
    // descriptors it would take stay free for the rest of the client. Zero: no cap.
    std::size_t max_connections = 0;
    std::size_t max_per_source = 0;
    // From the moment the server waits for a request to the end of its header
    // (and its body). It runs once per request, however the bytes trickle in.
    std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(60);
    // False for a server whose routes take no body: a request that declares
    // one is answered 413 and its connection closed, and no body byte is kept.
    bool accepts_body = true;
    // False: every response ends its connection, so a connection lives no
    // longer than one request and one response, each under its deadline.
    bool keep_alive = true;
    // The longest one response may take, from its first byte to its last,
    // given the length of its body; unset, only the stall limit of each
    // write applies, so a slow reader can hold a connection for as long as it
    // keeps reading.
    std::function<std::chrono::steady_clock::duration(std::uint64_t body_bytes)> response_deadline;
};

// Serves `acceptor` until `stop_signal` completes; then stops accepting,
// closes idle connections at once, lets each busy one finish its response, and
// returns when every connection has ended. Run it on a strand.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor acceptor, RequestHandler handler,
                                        boost::asio::awaitable<void> stop_signal, BugReporter report_bug,
                                        ServerLimits limits = {});

}  // namespace tarnevo::net
