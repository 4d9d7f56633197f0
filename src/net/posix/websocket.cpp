// The WebSocket client on Linux: Beast's websocket stream over a tcp_stream,
// or over OpenSSL for wss.
//
// Threading: Beast allows one read and one write (a send, a close, or its own
// keep-alive ping) in flight at once, provided every operation is started and
// completed on one strand. Its intermediate steps and its idle timer run on
// the executor of the operation's handler, which for a coroutine is the
// coroutine's executor. So `connect_websocket` and every later call must run
// in coroutines on one strand (or a single-threaded context); the session's
// receiving and sending coroutines share that strand.

#include "net/websocket.hpp"

#include "net/http_settings.hpp"
#include "net/posix/beast_connect.hpp"
#include "net/posix/beast_websocket.hpp"
#include "net/url.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <type_traits>

namespace tarnevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

namespace {

// Keep-alive: while a receive is pending, a peer silent for the idle limit
// is taken for dead. Half-way through, Beast pings; any frame that arrives,
// the pong included, restarts the count. So a master that simply has nothing
// to say (between tasks, for hours) keeps the session, while a path that died
// without a FIN or RST (a pulled cable, a NAT that forgot us) is noticed
// within a minute instead of never, and the session can reconnect. The pings
// also keep NAT mappings and proxies from idling the connection out. When the
// limit runs out Beast closes the socket, which also ends a send stuck on a
// peer that stopped reading.
//
// Beast restarts its idle clock when a read starts but does not stop it when
// one ends, and answers pings only inside a read. A caller busy between two
// receives (the session running a task while the next message waits) would
// lose a healthy connection after the limit, and with it the task's answer.
// So the clock is switched on for the time of each receive only.

using PlainLayer = beast::tcp_stream;
using TlsLayer = ssl::stream<beast::tcp_stream>;

struct Limits {
    Clock::duration connect;
    Clock::duration handshake;
};

Limits limits_from(const HttpClientSettings* settings) {
    if (!settings) return {NO_DEADLINE, NO_DEADLINE};
    return {settings->connect_timeout, settings->request_timeout};
}

std::string describe_ws_error(const boost::system::error_code& ec) {
    if (ec == websocket::error::message_too_big) {
        return "message larger than " + std::to_string(MAX_WEBSOCKET_MESSAGE) + " bytes";
    }
    return describe_net_error(ec);
}

// Owns the stream, and for wss the TLS context the stream points into.
template <class NextLayer>
class BeastWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket<NextLayer>> {
public:
    template <class... LayerArgs>
    BeastWebSocket(std::chrono::milliseconds idle_limit, std::shared_ptr<ssl::context> tls,
                   LayerArgs&&... layer_args)
        : idle_limit_(idle_limit), tls_(std::move(tls)), ws_(std::forward<LayerArgs>(layer_args)...) {}

    asio::awaitable<Status> open(const Url& url, const Limits& limits) {
        peer_ = url.authority(true);
        auto& tcp = beast::get_lowest_layer(ws_);
        if (auto connected = co_await connect_by(tcp, url, Clock::now() + limits.connect); !connected) {
            co_return fail("connect to " + peer_ + " failed: " + connected.error());
        }
        // One deadline for the TLS and WebSocket handshakes together.
        tcp.expires_after(limits.handshake);
        if constexpr (std::is_same_v<NextLayer, TlsLayer>) {
            if (auto secured = co_await tls_handshake(ws_.next_layer(), url); !secured) co_return secured;
        }
        websocket::response_type answer;
        boost::system::error_code ec;
        co_await ws_.async_handshake(answer, url.authority(), url.target,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::upgrade_declined) {
            co_return fail("WebSocket upgrade refused by " + peer_ + ": status " +
                           std::to_string(answer.result_int()));
        }
        if (ec) co_return fail("WebSocket handshake with " + peer_ + " failed: " + describe_ws_error(ec));

        // From here on the websocket stream keeps time itself; a deadline left
        // on the TCP layer would cut a healthy long-lived session.
        tcp.expires_never();
        run_idle_clock(false);
        // Once the peer's Close has come, the connection ends in order
        // whatever its TCP end then meets: a peer that resets instead of
        // waiting for our answer or the end of our teardown makes Beast
        // report that error in place of `closed`.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) peer_closed_ = true;
        });
        ws_.read_message_max(MAX_WEBSOCKET_MESSAGE);
        // The desk only ever sends text, each message as a single frame.
        ws_.text(true);
        ws_.auto_fragment(false);
        co_return Status{};
    }

    // Cancelling a pending receive gives the connection up: Beast fails the
    // stream rather than leave a frame half read.
    asio::awaitable<Result<WsIncoming>> receive() override {
        const auto self = this->shared_from_this();
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        run_idle_clock(true);
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        run_idle_clock(false);
        // A TCP end without a Close frame still ends the session in order;
        // over TLS the same surfaces as a truncated stream, a failure. Once
        // our own close has begun, Beast lets it take over reading the peer's
        // Close and aborts this read: the connection closed all the same.
        const bool closed_by_us = closing_ && ec == asio::error::operation_aborted;
        if (ec == websocket::error::closed || ec == asio::error::eof || closed_by_us ||
            (ec && peer_closed_)) {
            co_return WsIncoming{WsIncoming::Kind::closed, {}};
        }
        if (ec == beast::error::timeout) {
            co_return fail("WebSocket read from " + peer_ + " failed: nothing heard for " +
                           std::to_string(idle_limit_.count()) + " ms, not even the answer to a ping");
        }
        if (ec) co_return fail("WebSocket read from " + peer_ + " failed: " + describe_ws_error(ec));
        const auto kind = ws_.got_text() ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
        co_return WsIncoming{kind, beast::buffers_to_string(buffer.data())};
    }

    asio::awaitable<Status> send_text(std::string text) override {
        const auto self = this->shared_from_this();
        boost::system::error_code ec;
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("WebSocket send to " + peer_ + " failed: " + describe_ws_error(ec));
        co_return Status{};
    }

    asio::awaitable<void> close() override {
        const auto self = this->shared_from_this();
        closing_ = true;
        // Beast then reads until the peer's Close in answer, taking the
        // reading over from a pending receive, and gives the connection up
        // when the grace runs out.
        boost::system::error_code ignored;
        co_await ws_.async_close(websocket::close_reason{},
                                 asio::redirect_error(asio::use_awaitable, ignored));
    }

private:
    // A clock switched off stays armed until its next expiry, which then
    // finds nothing to do; the next read arms it afresh.
    void run_idle_clock(bool on) {
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = WEBSOCKET_CLOSE_GRACE;  // bounds the closing handshake
        timeouts.idle_timeout =
            on ? std::chrono::duration_cast<Clock::duration>(idle_limit_) : websocket::stream_base::none();
        timeouts.keep_alive_pings = on;
        ws_.set_option(timeouts);
    }

    std::chrono::milliseconds idle_limit_;
    std::shared_ptr<ssl::context> tls_;
    websocket::stream<NextLayer, false> ws_;  // no permessage-deflate: a plain handshake
    std::string peer_;
    // Touched on the strand only, like the stream.
    bool closing_ = false;
    bool peer_closed_ = false;
};

template <class NextLayer>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> open_socket(
    std::shared_ptr<BeastWebSocket<NextLayer>> socket, const Url& url, const Limits& limits) {
    if (auto opened = co_await socket->open(url, limits); !opened) co_return Error{opened.error()};
    co_return std::shared_ptr<WebSocket>(std::move(socket));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_websocket(std::string url,
                                                                      const HttpClientSettings* settings) {
    return connect_beast_websocket(std::move(url), settings, WEBSOCKET_IDLE_LIMIT);
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_beast_websocket(
    std::string url, const HttpClientSettings* settings, std::chrono::milliseconds idle_limit) {
    const auto parsed = parse_websocket_url(url);
    if (!parsed) co_return fail("not a WebSocket URL (ws:// or wss:// expected): " + url);
    const Limits limits = limits_from(settings);
    auto ex = co_await asio::this_coro::executor;
    if (!parsed->https) {
        auto socket = std::make_shared<BeastWebSocket<PlainLayer>>(idle_limit, nullptr, ex);
        co_return co_await open_socket(std::move(socket), *parsed, limits);
    }

    // Built per connection: the session connects rarely, and a fresh context
    // sees the trust store as it is now.
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (auto ready = init_client_tls(*tls); !ready) co_return Error{ready.error()};
    ssl::context& context = *tls;
    auto socket = std::make_shared<BeastWebSocket<TlsLayer>>(idle_limit, std::move(tls), ex, context);
    co_return co_await open_socket(std::move(socket), *parsed, limits);
}

}  // namespace tarnevo::net
