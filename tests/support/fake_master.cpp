/*
 * Runs a small HTTP and WebSocket server on its own thread, which plays the master to a desk and
 * records what the desk sends. Each accepted socket is served as HTTP until it asks for an upgrade
 * on the master's path; then one coroutine reads from it while another writes replies and the
 * test's steps. Tests queue steps by posting them to the server's thread, so steps and connections
 * need no lock. The record, the settings and the handlers are shared with the tests under one
 * mutex, and a condition variable announces each change of the record.
 */
#include "support/fake_master.hpp"

#include "base/describe.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnevo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Larger than anything a desk may send, so the desk's own limit is what a test meets.
constexpr std::size_t MAX_DESK_MESSAGE = 64 * 1024 * 1024;
constexpr std::size_t MAX_HTTP_BODY = 256 * 1024 * 1024;  // uploads of test outputs
constexpr auto HTTP_READ_TIMEOUT = std::chrono::seconds(30);
// Given to Beast as its handshake timeout, which also bounds how long a closing handshake waits
// for the desk's answer.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(10);

// Header names compare without case, and the first of several equal names wins.
std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

template <class Fields>
std::vector<std::pair<std::string, std::string>> copy_headers(const Fields& fields) {
    // The fields are views into the request, so they are copied into strings that can outlive it.
    // Order and duplicates are kept.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : fields)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return headers;
}

struct Step {
    enum class Kind { text, binary, ping, close, close_and_reset, drop };
    Kind kind;
    // Used by text, binary and ping; the kinds that end the connection leave it empty.
    std::string data;
};

// One upgraded socket. Lives on the server's thread only.
struct Connection {
    // The timer shares the socket's executor, so its wakeups run where the socket's work does.
    explicit Connection(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}

    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;          // cancelled when a step is queued or the socket ends
    std::deque<std::string> replies;  // go out before the test's steps
    bool open = true;
};

// Completion handler of the spawned coroutines. The pointer is null when a coroutine ended
// normally, so only an escaped exception becomes a reported failure.
void report_escaped(std::exception_ptr escaped) {
    if (escaped) report_server_failure("fake master: " + describe(escaped));
}

}  // namespace

std::optional<std::string> UpgradeRequest::header(const std::string& name) const {
    return first_value(headers, name);
}

std::optional<std::string> HttpExchange::header(const std::string& name) const {
    return first_value(headers, name);
}

struct FakeMaster::Impl {
    explicit Impl(std::uint16_t wanted_port)
        : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), wanted_port)) {
        // With a wanted port of 0 the system picks a free one, so the real number is read back
        // from the bound socket.
        port = acceptor.local_endpoint().port();
        // Spawned before the thread starts: run() returns at once when the context has no work,
        // and the pending accept is what keeps it going.
        asio::co_spawn(io, accept_loop(), report_escaped);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Pending coroutines are destroyed with the context, closing their sockets.
        io.stop();
        // The thread uses the members below, so it must have ended before they are destroyed.
        thread.join();
    }

    // --- the test's side --------------------------------------------------

    void queue(Step step) {
        // Posting keeps the steps in the order one thread queued them. Cancelling the timer wakes
        // carry_out_steps if it sleeps; with no connection open, the step stays queued for the
        // next one.
        asio::post(io, [this, step = std::move(step)]() mutable {
            steps.push_back(std::move(step));
            if (auto open = current.lock()) open->wake.cancel();
        });
    }

    // Each change to the record goes through here, so waiting tests are told of it. The lock is
    // released before the notification, so a woken test need not wait for it again.
    template <class Change>
    void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change(seen);
        }
        changed.notify_all();
    }

    // --- the server's side ------------------------------------------------

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // The tuple form hands over the error as a value instead of throwing it, and an error
            // ends the accepting for good.
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), report_escaped);
        }
    }

    // Plain HTTP until an upgrade to the master's path; keep-alive is honoured
    // so later routes can share a connection like a browser's.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Outside the loop because a read may take in bytes of the next request, which must still
        // be there on the next turn.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser reads one message only, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(MAX_HTTP_BODY);
            boost::system::error_code ec;
            // Renewed for each request. It covers the wait for the request, reading it and writing
            // the answer, so an idle keep-alive connection ends after 30 seconds.
            stream.expires_after(HTTP_READ_TIMEOUT);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            http::request<http::string_body> request = parser.release();
            const std::string target(request.target());
            // The query is cut off before the comparison, so the master's path followed by "?a=1"
            // still counts as the master. A request there that is no upgrade gets 426.
            const bool to_master = target.substr(0, target.find('?')) == MASTER_PATH;
            if (to_master && websocket::is_upgrade(request)) {
                co_await upgrade(std::move(stream), std::move(request));
                co_return;
            }
            http::response<http::string_body> answer =
                to_master
                    ? http::response<http::string_body>{http::status::upgrade_required, request.version()}
                    : answer_http(request);
            answer.keep_alive(request.keep_alive());
            co_await http::async_write(stream, answer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !answer.keep_alive()) co_return;
        }
    }

    http::response<http::string_body> answer_http(const http::request<http::string_body>& request) {
        HttpExchange exchange{std::string(request.method_string()), std::string(request.target()),
                              copy_headers(request), request.body()};
        std::function<std::optional<HttpAnswer>(const HttpExchange&)> handler;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock but called outside it, so the handler may call record() or
            // replace itself without a deadlock.
            handler = http_handler;
        }
        std::optional<HttpAnswer> answer;
        if (handler) answer = handler(exchange);
        // No handler and a handler that declines look the same to the client: an empty 404.
        if (!answer) answer = HttpAnswer{404, {}, {}};
        http::response<http::string_body> response{static_cast<http::status>(answer->status),
                                                   request.version()};
        if (!answer->content_type.empty()) response.set(http::field::content_type, answer->content_type);
        // The length is taken before the body is moved. An answer to HEAD carries the headers of
        // the full answer without its body, so five bytes of text give a Content-Length of 5 and
        // nothing after it.
        const std::size_t length = answer->body.size();
        if (request.method() != http::verb::head) response.body() = std::move(answer->body);
        response.content_length(length);
        return response;
    }

    asio::awaitable<void> upgrade(beast::tcp_stream stream, http::request<http::string_body> request) {
        UpgradeRequest seen_request{std::string(request.target()), copy_headers(request)};
        std::optional<unsigned> refusal;
        bool answering = true;
        {
            // Both settings are read once here, so a change made later affects the next upgrade
            // and not this connection.
            std::lock_guard lock(mutex);
            refusal = refused_with;
            answering = answering_closes;
        }
        // Recorded before the outcome is known: refused upgrades appear in the list too, while
        // connections counts just those whose handshake succeeded.
        update([&](MasterRecord& r) { r.upgrades.push_back(std::move(seen_request)); });

        boost::system::error_code ec;
        if (refusal) {
            http::response<http::string_body> answer{static_cast<http::status>(*refusal), request.version()};
            answer.keep_alive(false);
            // Sets the Content-Length, so the desk knows that the refusal has no body.
            answer.prepare_payload();
            co_await http::async_write(stream, answer, asio::redirect_error(asio::use_awaitable, ec));
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }

        // The deadline set in serve() would otherwise go on running and cut the WebSocket after 30
        // seconds. From here the stream's own timeouts apply.
        stream.expires_never();
        auto connection = std::make_shared<Connection>(std::move(stream));
        auto& ws = connection->ws;
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = CLOSE_TIMEOUT;
        // Silence is the desk's business here: the tests decide when a connection ends.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(MAX_DESK_MESSAGE);
        // Beast would by default split a large message over several frames; with this off, each
        // step goes out as one frame.
        ws.auto_fragment(false);
        // Beast calls this while it reads. Close frames are passed over here, as read_messages
        // records them with their code.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Beast answers pings itself; they are recorded all the same.
            if (kind == websocket::frame_type::ping) {
                update([&](MasterRecord& r) { r.pings.emplace_back(payload); });
            } else if (kind == websocket::frame_type::pong) {
                update([&](MasterRecord& r) { r.pongs.emplace_back(payload); });
            }
        });
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;

        // Set before the writer is spawned, so that it finds itself the newest connection and
        // takes up steps queued before the desk connected.
        current = connection;
        update([](MasterRecord& r) { ++r.connections; });
        // Reader and writer share the connection, and the shared pointer keeps it alive until both
        // are done. Beast allows one read and one write to be pending at the same time.
        asio::co_spawn(io, carry_out_steps(connection), report_escaped);
        if (answering) {
            co_await read_messages(connection);
        } else {
            co_await take_in_silently(beast::get_lowest_layer(ws));
        }
        // The flag comes before the cancel: the woken writer checks it and returns, and would go
        // back to sleep if it were still true.
        connection->open = false;
        connection->wake.cancel();
        update([](MasterRecord& r) { ++r.disconnections; });
    }

    asio::awaitable<void> read_messages(std::shared_ptr<Connection> connection) {
        // The weak pointer lets a test keep the reply function without keeping the socket open; a
        // reply to a connection that is gone is dropped. Posting makes it callable from any
        // thread.
        const ReplyToDesk reply = [this, weak = std::weak_ptr<Connection>(connection)](std::string text) {
            asio::post(io, [weak, text = std::move(text)]() mutable {
                auto open = weak.lock();
                if (!open) return;
                open->replies.push_back(std::move(text));
                open->wake.cancel();
            });
        };
        for (;;) {
            // A read appends to its buffer, so a new one for each turn keeps messages apart.
            beast::flat_buffer message;
            boost::system::error_code ec;
            co_await connection->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
            // This error means a Close frame was exchanged. A connection that merely breaks gives
            // another error and adds nothing to close_frames.
            if (ec == websocket::error::closed) {
                const std::uint16_t code = connection->ws.reason().code;
                update([&](MasterRecord& r) { r.close_frames.push_back(code); });
            }
            if (ec) co_return;
            // Binary messages are read and dropped, neither recorded nor given to the handler.
            if (!connection->ws.got_text()) continue;
            std::string text = beast::buffers_to_string(message.data());
            // The text is recorded before the handler runs, so a test that waits for it may go on
            // before the handler has finished.
            update([&](MasterRecord& r) { r.texts.push_back(text); });
            std::function<void(const std::string&, const ReplyToDesk&)> handler;
            {
                std::lock_guard lock(mutex);
                handler = text_handler;
            }
            if (handler) handler(text, reply);
        }
    }

    // Reads the desk's frames past Beast, which would answer a Close, until
    // the desk ends TCP. The desk sends each message as one masked frame.
    asio::awaitable<void> take_in_silently(beast::tcp_stream& stream) {
        // Holds the start of a frame whose rest has not arrived yet. Texts are recorded in this
        // mode, but the text handler is not called.
        std::string pending;
        char chunk[4096];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t got = co_await stream.async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            pending.append(chunk, got);
            // One read can bring several frames, or end in the middle of one, so whole frames are
            // taken until none is left.
            while (auto frame = take_frame(pending)) {
                if (frame->opcode == 0x1) {
                    update([&](MasterRecord& r) { r.texts.push_back(std::move(frame->payload)); });
                } else if (frame->opcode == 0x8) {
                    const auto& p = frame->payload;
                    // The code is the first two payload bytes, high byte first: 0x03 0xE8 gives 3
                    // * 256 + 232 = 1000. A Close without a code is recorded as 0.
                    const std::uint16_t code =
                        p.size() >= 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                                                                   static_cast<unsigned char>(p[1]))
                                      : 0;
                    update([&](MasterRecord& r) { r.close_frames.push_back(code); });
                }
            }
        }
    }

    struct RawFrame {
        unsigned opcode;
        std::string payload;  // unmasked
    };

    // The first whole frame at the front of `bytes`, removed from it.
    static std::optional<RawFrame> take_frame(std::string& bytes) {
        // Through unsigned char, since a plain char above 0x7F may be negative and would spoil the
        // shifts and masks.
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        if (bytes.size() < 2) return std::nullopt;
        std::size_t at = 2;
        // Lengths up to 125 stand in these seven bits; 126 means the next two bytes hold the
        // length, 127 the next eight. For 0x81 0xFE 0x01 0x00 the length is 256, the mask key
        // starts at 4 and the payload at 8, so the frame is whole at 264 bytes.
        std::uint64_t length = byte(1) & 0x7F;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() < at + extra) return std::nullopt;
        if (extra != 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = length << 8 | byte(at + i);
            at += extra;
        }
        const bool masked = (byte(1) & 0x80) != 0;
        const std::size_t key_at = at;
        if (masked) at += 4;
        // Nothing has been removed up to here, so an incomplete frame is simply parsed again from
        // its start when more bytes have come.
        if (bytes.size() < at + length) return std::nullopt;
        // The low four bits of the first byte are the opcode: 0x81 gives 1, text, and 0x88 gives
        // 8, Close.
        RawFrame frame{byte(0) & 0x0Fu, bytes.substr(at, static_cast<std::size_t>(length))};
        if (masked) {
            // The four key bytes repeat over the payload, and the same XOR that masked it restores
            // it.
            for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= bytes[key_at + i % 4];
        }
        bytes.erase(0, at + static_cast<std::size_t>(length));
        return frame;
    }

    // Steps go to the newest connection only; an older one still open keeps
    // quiet. A step that ends the connection is its last: until the reader
    // has seen the end, the connection is still the newest, and would take
    // the steps meant for the next one.
    asio::awaitable<void> carry_out_steps(std::shared_ptr<Connection> connection) {
        auto& ws = connection->ws;
        while (connection->open) {
            // Replies belong to this connection, so they go out even when a newer one has taken
            // over the steps.
            if (!connection->replies.empty()) {
                // Moved into the coroutine's own frame, because asio::buffer only refers to the
                // bytes and they must last until the write ends.
                std::string text = std::move(connection->replies.front());
                connection->replies.pop_front();
                boost::system::error_code ec;
                // The message type stays set on the stream, and an earlier step may have left it
                // at binary.
                ws.text(true);
                co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                continue;
            }
            if (steps.empty() || current.lock() != connection) {
                // The timer never runs out, so only a cancel ends the wait. The queues are checked
                // and the wait begun without a pause on the one server thread, so no wakeup can
                // slip in between. Its error code says nothing of use: the loop looks at
                // everything again.
                connection->wake.expires_at(asio::steady_timer::time_point::max());
                boost::system::error_code woken;
                co_await connection->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
                continue;
            }
            Step step = std::move(steps.front());
            // Taken off before it is carried out, so a step whose write fails is lost and not
            // repeated on the next connection.
            steps.pop_front();
            boost::system::error_code ec;
            switch (step.kind) {
                case Step::Kind::text:
                case Step::Kind::binary:
                    ws.text(step.kind == Step::Kind::text);
                    co_await ws.async_write(asio::buffer(step.data),
                                            asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case Step::Kind::ping:
                    // ping_data holds at most 125 bytes, the most a control frame may carry.
                    co_await ws.async_ping(websocket::ping_data(step.data.data(), step.data.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case Step::Kind::close:
                    // Sends code 1000 and then waits for the desk's own Close, or until the
                    // timeout.
                    co_await ws.async_close(websocket::close_code::normal,
                                            asio::redirect_error(asio::use_awaitable, ec));
                    co_return;
                case Step::Kind::close_and_reset: {
                    // Written past Beast, which would wait for the answer:
                    // FIN and opcode Close, unmasked, two bytes of payload, 1000.
                    static constexpr unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};
                    auto& lowest = beast::get_lowest_layer(ws);
                    co_await asio::async_write(lowest, asio::buffer(frame),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    // Lingering for zero seconds makes the close send a reset instead of the usual
                    // orderly end. It has to be set before close() to count.
                    lowest.socket().set_option(tcp::socket::linger(true, 0), ec);
                    lowest.close();
                    co_return;
                }
                case Step::Kind::drop:
                    // No Close frame is sent, so the desk sees the connection end without a
                    // closing handshake, and the pending read here fails and lets the reader
                    // finish.
                    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                    beast::get_lowest_layer(ws).close();
                    co_return;
            }
            if (ec) co_return;
        }
    }

    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;

    // The server's thread only.
    std::deque<Step> steps;
    // Weak, so that a finished connection is freed when its coroutines end; lock() then gives null
    // and steps wait for a successor.
    std::weak_ptr<Connection> current;

    // Guards the record, the two settings and both handlers below it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    MasterRecord seen;
    std::optional<unsigned> refused_with;
    bool answering_closes = true;
    std::function<void(const std::string&, const ReplyToDesk&)> text_handler;
    std::function<std::optional<HttpAnswer>(const HttpExchange&)> http_handler;

    std::thread thread;
};

FakeMaster::FakeMaster(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
FakeMaster::~FakeMaster() = default;

std::uint16_t FakeMaster::port() const {
    return impl_->port;
}

std::string FakeMaster::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// None lets upgrades through again. Connections already open are not touched.
void FakeMaster::refuse_upgrades(std::optional<unsigned> status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refused_with = status;
}

void FakeMaster::answer_closes(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->answering_closes = on;
}

// The handler runs on the server's thread, so while it blocks no connection is served. A message
// already being handled keeps the copy it took.
void FakeMaster::on_text(std::function<void(const std::string&, const ReplyToDesk&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->text_handler = std::move(handler);
}

void FakeMaster::on_http(std::function<std::optional<HttpAnswer>(const HttpExchange&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->http_handler = std::move(handler);
}

// This and the calls below return as soon as the step is queued; whether it was carried out shows
// only in what the desk does or in the record.
void FakeMaster::send_text(std::string text) {
    impl_->queue({Step::Kind::text, std::move(text)});
}
void FakeMaster::send_binary(std::string bytes) {
    impl_->queue({Step::Kind::binary, std::move(bytes)});
}
void FakeMaster::ping(std::string payload) {
    impl_->queue({Step::Kind::ping, std::move(payload)});
}
void FakeMaster::close() {
    impl_->queue({Step::Kind::close, {}});
}
void FakeMaster::close_and_reset() {
    impl_->queue({Step::Kind::close_and_reset, {}});
}
void FakeMaster::drop() {
    impl_->queue({Step::Kind::drop, {}});
}

MasterRecord FakeMaster::record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// The condition is checked at once and then after each change, so events that came before the call
// count too. It runs with the mutex held and must not call record() or another method that locks
// it. False means the time ran out first.
bool FakeMaster::wait_until(const std::function<bool(const MasterRecord&)>& done,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->seen); });
}

// Counts from 1 over the texts of all connections since the start, so n must be at least 1, and n
// = 2 returns the element at index 1.
std::optional<std::string> FakeMaster::wait_for_text(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->seen.texts.size() >= n; }))
        return std::nullopt;
    return impl_->seen.texts.at(n - 1);
}

}  // namespace tarnevo::test
