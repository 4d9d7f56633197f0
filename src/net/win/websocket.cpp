#include "net/websocket.hpp"

#include "host/win/wide.hpp"
#include "net/http_settings.hpp"
#include "net/url.hpp"
#include "net/win/winhttp.hpp"
#include "net/win/winhttp_async.hpp"
#include "net/win/winhttp_session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <optional>

// WinHTTP runs in its asynchronous mode here. A synchronous
// WinHttpWebSocketReceive would need a thread of its own, and under Wine
// nothing but the peer can end it: closing its handles or cancelling the
// thread's I/O leaves it blocked. An asynchronous receive ends, with
// ERROR_WINHTTP_OPERATION_CANCELLED, as soon as its handle is closed, on
// Windows and under Wine alike. No thread of ours ever blocks on WinHTTP: a
// call starts an operation, WinHTTP's callback records its outcome, and the
// waiting coroutine resumes on its own executor.

namespace tarnevo::net {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using win::InternetHandle;
using win::Op;
using win::Outcome;

// WinHTTP hands a message over in pieces of at most this size.
constexpr DWORD RECEIVE_CHUNK = 64 * 1024;

// WinHTTP sends an unsolicited Pong after this much silence. The bytes
// themselves mean nothing to the master, but on a connection that died
// without a word (a router restarted, the server's host lost power) TCP then
// has something to retransmit, gives up, and the pending receive fails, so
// the desk reconnects instead of waiting for ever on a quiet master. 15 s is
// the least WinHTTP accepts; the Windows default is 30 s, which a registry
// value can change, so the interval is set rather than inherited. Wine
// accepts the option too.
constexpr DWORD KEEPALIVE_INTERVAL_MS = 15000;

// How long `close` waits for its Close frame to leave, and then how long the
// peer has to answer with its own (which ends a pending receive), before the
// connection is given up. WinHTTP's own close time-out is 10 s; a master that
// is alive answers at once.
constexpr milliseconds CLOSE_GRACE = WEBSOCKET_CLOSE_GRACE;

// One connection's handles, on top of the waits for their operations. The
// WebSocket object owns it, and so does WinHTTP while a handle carrying it as
// context is open.
class Link final : public win::AsyncOperations {
public:
    Link(asio::any_io_executor executor, std::string where)
        : win::AsyncOperations(std::move(executor)), where_(std::move(where)) {}

    asio::awaitable<Status> handshake(const Url& target, std::optional<milliseconds> connect_timeout,
                                      std::optional<milliseconds> request_timeout);
    asio::awaitable<Result<WsIncoming>> receive_message();
    asio::awaitable<Status> send_text(std::string text);
    asio::awaitable<void> shutdown();

    void abort() override;

private:
    Status open_request(const Url& target);
    std::string failure(std::string_view stage, DWORD code, const win::Deadline& deadline = {});

    const std::string where_;  // "host:port", for failure texts

    // The handles, taken by `abort` under `calls_mutex_`.
    InternetHandle session_;
    InternetHandle connection_;
    InternetHandle request_;
    InternetHandle socket_;

    // What WinHTTP reads from or writes to during an operation. Touched only
    // while no operation of that kind is outstanding in WinHTTP: an aborted
    // link never starts another one.
    std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(RECEIVE_CHUNK);
    std::string outbox_;
};

std::string Link::failure(std::string_view stage, DWORD code, const win::Deadline& deadline) {
    if (code == ERROR_WINHTTP_OPERATION_CANCELLED && aborted()) {
        return std::string(stage) + " failed: the connection was closed on this side";
    }
    return win::failure_text(stage, code, deadline);
}

void Link::abort() {
    fail_waits();
    InternetHandle socket;
    InternetHandle request;
    InternetHandle connection;
    InternetHandle session;
    {
        std::lock_guard lock(calls_mutex_);
        socket = std::move(socket_);
        request = std::move(request_);
        connection = std::move(connection_);
        session = std::move(session_);
    }
    // Children before parents: the WebSocket, then its request, connection
    // and session, as the locals' destruction order has it.
}

Status Link::open_request(const Url& target) {
    std::lock_guard lock(calls_mutex_);
    auto session = win::open_session("", WINHTTP_FLAG_ASYNC);
    if (!session) return fail(session.error());
    session_ = std::move(*session);
    const std::string connect_stage = "connect to " + where_;
    if (::WinHttpSetStatusCallback(session_.get(), &Link::on_status, win::CALLBACK_EVENTS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        return fail(failure(connect_stage, ::GetLastError()));
    }
    // WinHTTP takes IPv6 literals in brackets, as the Host header has them.
    const std::wstring host =
        host::win::widen(target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host);
    connection_ = InternetHandle(::WinHttpConnect(session_.get(), host.c_str(), target.port, 0));
    if (!connection_) return fail(failure(connect_stage, ::GetLastError()));
    const std::wstring path = host::win::widen(target.target);
    request_ = InternetHandle(::WinHttpOpenRequest(connection_.get(), L"GET", path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   target.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return fail(failure(connect_stage, ::GetLastError()));
    DWORD_PTR context = request_context();
    if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        return fail(failure(connect_stage, ::GetLastError()));
    }
    adopt();
    // A redirect answers the handshake no better than any other status.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                            sizeof no_redirects) ||
        !::WinHttpSetOption(request_.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
        return fail(failure(connect_stage, ::GetLastError()));
    }
    return {};
}

asio::awaitable<Status> Link::handshake(const Url& target, std::optional<milliseconds> connect_timeout,
                                        std::optional<milliseconds> request_timeout) {
    if (auto opened = open_request(target); !opened) co_return opened;
    const win::Deadline deadline = request_timeout ? win::Deadline(*request_timeout) : win::Deadline();
    const int connect_ms = connect_timeout ? win::timeout_ms(connect_timeout->count()) : 0;

    // Resolving, connecting, TLS and sending the request are one step.
    const std::string connect_stage = "connect to " + where_;
    std::function<DWORD()> send_request = [&]() -> DWORD {
        if (!request_) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (!win::limit_request(request_.get(), deadline, connect_ms, connect_stage))
            return ERROR_WINHTTP_TIMEOUT;
        return win::last_error_unless(::WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                           WINHTTP_NO_REQUEST_DATA, 0, 0, request_context()));
    };
    Outcome step = co_await run_until(deadline, Op::request, std::move(send_request));
    if (step.error != ERROR_SUCCESS) co_return fail(failure(connect_stage, step.error, deadline));

    const std::string handshake_stage = "WebSocket handshake with " + where_;
    std::function<DWORD()> receive_response = [&]() -> DWORD {
        if (!request_) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (!win::limit_request(request_.get(), deadline, connect_ms, handshake_stage))
            return ERROR_WINHTTP_TIMEOUT;
        return win::last_error_unless(::WinHttpReceiveResponse(request_.get(), nullptr));
    };
    step = co_await run_until(deadline, Op::request, std::move(receive_response));
    if (step.error != ERROR_SUCCESS) co_return fail(failure(handshake_stage, step.error, deadline));

    std::lock_guard lock(calls_mutex_);
    if (!request_) co_return fail(failure(handshake_stage, ERROR_WINHTTP_OPERATION_CANCELLED));
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!::WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                               WINHTTP_NO_HEADER_INDEX)) {
        co_return fail(failure(handshake_stage, ::GetLastError()));
    }
    if (status != 101) {
        co_return fail("WebSocket upgrade refused by " + where_ + ": status " + std::to_string(status));
    }
    socket_ = InternetHandle(::WinHttpWebSocketCompleteUpgrade(request_.get(), socket_context()));
    if (!socket_) co_return fail(failure(handshake_stage, ::GetLastError()));
    adopt();
    // The WebSocket handle lives on its own; the request has done its part.
    request_.reset();
    DWORD interval = KEEPALIVE_INTERVAL_MS;
    ::WinHttpSetOption(socket_.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval,
                       sizeof interval);
    co_return Status{};
}

asio::awaitable<Result<WsIncoming>> Link::receive_message() {
    const std::string stage = "WebSocket read from " + where_;
    std::string message;
    for (;;) {
        std::function<DWORD()> receive_chunk = [this]() -> DWORD {
            if (!socket_) return ERROR_WINHTTP_OPERATION_CANCELLED;
            return ::WinHttpWebSocketReceive(socket_.get(), chunk_.get(), RECEIVE_CHUNK, nullptr, nullptr);
        };
        const Outcome got = co_await run(Op::receive, std::move(receive_chunk));
        // WinHTTP refuses to receive once the peer's Close frame has come:
        // the connection is still closed.
        const bool closed = got.error == ERROR_SUCCESS ? got.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE
                                                       : got.error == ERROR_INVALID_OPERATION;
        if (closed) co_return WsIncoming{WsIncoming::Kind::closed, {}};
        // A failed or cancelled receive may still be writing to the chunk.
        if (got.error != ERROR_SUCCESS) co_return fail(failure(stage, got.error));
        if (message.size() + got.bytes > MAX_WEBSOCKET_MESSAGE) {
            // The rest of the message is still on its way; nothing after it
            // could be read in step.
            abort();
            co_return fail(stage + " failed: message larger than " + std::to_string(MAX_WEBSOCKET_MESSAGE) +
                           " bytes");
        }
        message.append(chunk_.get(), got.bytes);
        switch (got.type) {
            case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
                co_return WsIncoming{WsIncoming::Kind::text, std::move(message)};
            case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
                co_return WsIncoming{WsIncoming::Kind::binary, std::move(message)};
            default:
                break;  // a fragment: the message goes on
        }
    }
}

asio::awaitable<Status> Link::send_text(std::string text) {
    const std::string stage = "WebSocket send to " + where_;
    if (text.size() > MAXDWORD) co_return fail(stage + " failed: the message is too large");
    std::function<DWORD()> send = [&]() -> DWORD {
        if (!socket_) return ERROR_WINHTTP_OPERATION_CANCELLED;
        // WinHTTP reads from the buffer until it reports the send complete.
        outbox_ = std::move(text);
        return ::WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                      outbox_.data(), static_cast<DWORD>(outbox_.size()));
    };
    const Outcome sent = co_await run(Op::send, std::move(send));
    if (sent.error != ERROR_SUCCESS) co_return fail(failure(stage, sent.error));
    co_return Status{};
}

asio::awaitable<void> Link::shutdown() {
    // Shutdown rather than WinHttpWebSocketClose: it sends the Close frame
    // and leaves the receiving side alone, so a pending receive still gets
    // the server's answer.
    std::function<DWORD()> send_close = [this]() -> DWORD {
        if (!socket_) return ERROR_WINHTTP_OPERATION_CANCELLED;
        return ::WinHttpWebSocketShutdown(socket_.get(), WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS, nullptr, 0);
    };
    auto shutdown = run(Op::shutdown, std::move(send_close));
    asio::steady_timer grace(co_await asio::this_coro::executor, CLOSE_GRACE);
    co_await (std::move(shutdown) || grace.async_wait(asio::use_awaitable));
}

class WinHttpWebSocket final : public WebSocket {
public:
    WinHttpWebSocket(const asio::any_io_executor& executor, std::shared_ptr<Link> link)
        : link_(std::move(link)), close_deadline_(executor) {}
    ~WinHttpWebSocket() override { link_->abort(); }

    // Each call holds the link itself rather than `this`: the object may be
    // destroyed while a call waits, and the call then ends with a failure.
    asio::awaitable<Result<WsIncoming>> receive() override {
        const auto link = link_;
        co_return co_await link->receive_message();
    }

    asio::awaitable<Status> send_text(std::string text) override {
        const auto link = link_;
        co_return co_await link->send_text(std::move(text));
    }

    asio::awaitable<void> close() override {
        const auto link = link_;
        // A peer that never answers would leave a pending receive waiting
        // for ever: the connection is given up once the Close frame and the
        // answer have had their grace periods, as Beast's close does. Armed
        // first, as this object may go once the wait below begins.
        close_deadline_.expires_after(2 * CLOSE_GRACE);
        close_deadline_.async_wait([weak = std::weak_ptr<Link>(link)](const boost::system::error_code& ec) {
            if (auto given_up = weak.lock(); given_up && !ec) given_up->abort();
        });
        co_await link->shutdown();
    }

private:
    std::shared_ptr<Link> link_;
    asio::steady_timer close_deadline_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_websocket(std::string url,
                                                                      const HttpClientSettings* settings) {
    const auto target = parse_websocket_url(url);
    if (!target) co_return fail("not a WebSocket URL (ws:// or wss:// expected): " + url);
    std::optional<milliseconds> connect_timeout;
    std::optional<milliseconds> request_timeout;
    if (settings != nullptr) {
        connect_timeout = settings->connect_timeout;
        request_timeout = settings->request_timeout;
    }

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto link = std::make_shared<Link>(executor, target->authority(true));
    link->watch_context_shutdown();
    // Made first, so that a failed handshake closes whatever it opened.
    auto socket = std::make_shared<WinHttpWebSocket>(executor, link);
    const Status opened = co_await link->handshake(*target, connect_timeout, request_timeout);
    if (!opened) co_return fail(opened.error());
    co_return std::shared_ptr<WebSocket>(std::move(socket));
}

}  // namespace tarnevo::net
