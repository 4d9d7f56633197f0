/*
 * Makes HTTP/1.1 requests with Boost.Beast, putting the body either in memory or in a file.
 * `request` and `download` each give `run` a function that picks a sink from the status. `run`
 * calls `run_hop` once per address until the answer is no redirect, and `run_hop` opens a new
 * connection, adds a proxy tunnel and TLS where needed, and leaves the rest to `exchange`. That
 * one sends the request, reads the header and feeds the body to the sink through one of two
 * readers. Trouble before the body is returned as an Error; trouble within it is noted beside the
 * status, so the caller still gets the headers.
 */
#include "net/http_client.hpp"

#include "base/text.hpp"
#include "net/download_file.hpp"
#include "net/http_settings.hpp"
#include "net/posix/beast_connect.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace tarnevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

namespace {

// Also the most that one `take` can add to an in-memory body, since `room` offers exactly this
// much.
constexpr std::size_t MEMORY_PIECE = 64 * 1024;
constexpr std::size_t READ_ROOM = 64 * 1024;

// Where the body of the final answer goes. The reader asks for room, fills it
// from the connection and hands over what it filled. A failure here is the
// sink's, not the connection's, and is reported apart from body read failures.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The span is the sink's own memory. Call `take` before asking for room again, or the bytes
    // read into it may be overwritten.
    virtual asio::awaitable<Result<std::span<char>>> room() = 0;
    // `size` counts from the start of the span last given out by `room`. It can be 0, when a read
    // ends or fails before bringing anything.
    virtual Status take(std::size_t size) = 0;
};

// A body kept in memory, up to MAX_IN_MEMORY_BODY.
class MemorySink final : public BodySink {
public:
    asio::awaitable<Result<std::span<char>>> room() override { co_return std::span<char>(piece_); }
    // The size is checked before appending, so a body of exactly the limit passes and one byte
    // more fails. What was taken earlier stays in `body_`, so the caller gets the beginning of the
    // body along with the error.
    Status take(std::size_t size) override {
        if (body_.size() + size > MAX_IN_MEMORY_BODY) return fail("response body too large");
        body_.append(piece_.data(), size);
        return {};
    }
    // Not const, so that `request` can move the text out instead of copying it.
    std::string& body() { return body_; }

private:
    std::string body_;
    // Full size from the start, because `room` spans all of it and the readers write into it
    // directly.
    std::vector<char> piece_ = std::vector<char>(MEMORY_PIECE);
};

// A body written to a file and hashed on the way, by the file's own threads.
class FileSink final : public BodySink {
public:
    explicit FileSink(std::filesystem::path path) : file_(std::move(path)) {}

    asio::awaitable<Result<std::span<char>>> room() override {
        for (;;) {
            auto room = file_.room();
            // An empty span means that there is no room yet, so the coroutine waits and asks
            // again. The body readers rely on getting either an error or a span with space in it:
            // with an empty one they would loop without reading.
            if (!room || !room->empty()) co_return room;
            co_await file_.async_wait(DownloadFile::Wait::room, asio::use_awaitable);
        }
    }
    Status take(std::size_t size) override { return file_.put(size); }

    // Everything handed over, hashed and written, and the file closed.
    asio::awaitable<Result<DownloadedFile>> finish() {
        co_await file_.async_wait(DownloadFile::Wait::drained, asio::use_awaitable);
        co_return file_.finish();
    }

private:
    DownloadFile file_;
};

// What one connection brought back. `body_error` is the connection's failure and `sink_error` the
// sink's; the readers stop at the first failure, so at most one of them is set. With `redirect`
// set the body has not been read.
struct HopResult {
    unsigned status = 0;
    HttpHeaders headers;
    std::optional<Url> redirect;  // set when the answer sends us elsewhere
    std::optional<std::string> body_error;
    std::optional<std::string> sink_error;
};

// Chooses the sink once the status is known; null skips the body.
using SinkChooser = std::function<BodySink*(unsigned status)>;

// The Proxy-Authorization value for the credentials in a proxy's URL; the
// userinfo of a parsed URL always decodes.
std::string proxy_authorization(const Url& proxy) {
    // Decoded before encoding, because Basic credentials are the base64 of the raw text:
    // "user:p%40ss" in the URL is encoded as "user:p@ss".
    return "Basic " + base64_encode(percent_decode(proxy.userinfo).value_or(std::string()));
}

// Puts the common ways for a connection to end in plain words. Two codes mean a closed connection:
// Beast's end_of_stream, when no byte of an answer came, and the bare eof of the socket.
std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "request timed out";
    if (ec == http::error::end_of_stream || ec == asio::error::eof)
        return "connection closed before the answer was complete";
    return describe_net_error(ec);
}

// A point in time fixed at construction, so what one hop uses up is gone for the hops after it.
class Deadline {
public:
    // NO_DEADLINE stands in for a missing limit, which keeps `at_` a real time point and spares
    // its users a special case.
    explicit Deadline(std::optional<std::chrono::milliseconds> limit)
        : at_(Clock::now() +
              (limit ? *limit : std::chrono::duration_cast<std::chrono::milliseconds>(NO_DEADLINE))) {}
    Clock::time_point at() const { return at_; }
    // The connect limit counts from this call, so each hop gets it anew, but it cannot reach past
    // the deadline. With a connect limit of 10 s, a hop that starts with 30 s left may connect for
    // 10 s, and one with 4 s left for 4 s.
    Clock::time_point connect_by(std::optional<std::chrono::milliseconds> connect_limit) const {
        if (!connect_limit) return at_;
        return std::min(at_, Clock::now() + *connect_limit);
    }

private:
    Clock::time_point at_;
};

// The coroutines use the settings, proxy rules and TLS context through `this` without holding a
// reference to the client, so it must outlive each request in flight.
class BeastHttpClient final : public HttpClient {
public:
    BeastHttpClient(std::optional<HttpClientSettings> settings, ProxyRules proxies)
        : settings_(std::move(settings)), proxies_(std::move(proxies)), tls_(ssl::context::tls_client) {}

    // Apart from the constructor so that a failure can be returned; it has to succeed before an
    // https request is run.
    Status init_tls() { return init_client_tls(tls_); }

    asio::awaitable<Result<HttpResponse>> request(HttpRequest request) override {
        MemorySink sink;
        // Read now, because `request` is moved into `run` below.
        const bool head_only = request.head_only;
        const SinkChooser always = [&](unsigned) -> BodySink* { return head_only ? nullptr : &sink; };
        auto hop = co_await run(std::move(request), always);
        if (!hop) co_return Error{hop.error()};
        HttpResponse response{hop->status, std::move(hop->headers), std::move(sink.body()),
                              std::move(hop->body_error)};
        // The response has one error field for both kinds of failure, so "response body too large"
        // arrives as `body_error`. Nothing is lost by this, since the two are not set together.
        if (hop->sink_error) response.body_error = hop->sink_error;
        co_return response;
    }

    asio::awaitable<Result<DownloadResponse>> download(HttpRequest request,
                                                       std::filesystem::path file) override {
        DownloadResponse response;
        {
            FileSink sink(file);
            // The body of an error answer, such as a 404 page, is not read and so cannot end up in
            // the file.
            const SinkChooser only_success = [&](unsigned status) -> BodySink* {
                return is_2xx(status) ? &sink : nullptr;
            };
            auto hop = co_await run(std::move(request), only_success);
            if (!hop) co_return Error{hop.error()};
            // Here the two failures stay apart, so the caller can tell a broken connection from a
            // file that could not be written.
            response = DownloadResponse{hop->status, std::nullopt, hop->body_error, hop->sink_error};
            if (!is_2xx(hop->status)) co_return response;
            if (!response.body_error && !response.write_error) {
                // An empty body never reached the sink, but is a file all the same.
                auto finished = co_await sink.finish();
                if (finished) {
                    response.file = std::move(*finished);
                    co_return response;
                }
                response.write_error = finished.error();
            }
        }
        // Removed once its threads have stopped and it is closed.
        std::error_code ignored;
        // Reached only when reading the body, or writing or finishing the file, failed, so no
        // partial file is left behind as if complete. A failed removal is ignored, as the response
        // already carries the error that matters.
        std::filesystem::remove(file, ignored);
        co_return response;
    }

private:
    // The request's own timeout comes first, then the one in the settings; with neither,
    // NO_DEADLINE applies.
    std::optional<std::chrono::milliseconds> request_limit(const HttpRequest& request) const {
        if (request.timeout) return request.timeout;
        if (settings_)
            return std::chrono::duration_cast<std::chrono::milliseconds>(settings_->request_timeout);
        return std::nullopt;
    }

    std::optional<std::chrono::milliseconds> connect_limit() const {
        if (settings_)
            return std::chrono::duration_cast<std::chrono::milliseconds>(settings_->connect_timeout);
        return std::nullopt;
    }

    // Follows redirects until an answer that is not one, all within one deadline.
    asio::awaitable<Result<HopResult>> run(HttpRequest request, const SinkChooser& choose_sink) {
        auto url = parse_url(request.url);
        if (!url) co_return fail("invalid URL: " + request.url);
        // Beast writes a value as it is given, line breaks and all.
        if (Status fit = check_request_headers(request.headers); !fit) co_return Error{fit.error()};
        // There is no previous address on the first hop, hence the null; redirects are checked
        // below against the address they come from.
        if (request.secure_only) {
            if (Status allowed = check_secure_hop(nullptr, *url); !allowed) co_return Error{allowed.error()};
        }
        const Deadline deadline(request_limit(request));
        for (int hop = 0;; ++hop) {
            auto result = co_await run_hop(request, *url, deadline, choose_sink);
            if (!result || !result->redirect) co_return result;
            // Checked after the answer, so MAX_REDIRECTS redirects are followed. If it were 5, the
            // sixth redirect would fail, after six requests.
            if (hop >= MAX_REDIRECTS) co_return fail("too many redirects");
            const Url next = *result->redirect;
            if (request.secure_only) {
                if (Status allowed = check_secure_hop(&*url, next); !allowed)
                    co_return Error{allowed.error()};
            }
            // Needs both the old and the new address, so it has to come before `url` is
            // overwritten.
            redirect_request(request, result->status, *url, next);
            url = next;
        }
    }

    asio::awaitable<Result<HopResult>> run_hop(const HttpRequest& request, const Url& url,
                                               const Deadline& deadline, const SinkChooser& choose_sink) {
        auto ex = co_await asio::this_coro::executor;
        const auto proxy = proxies_.proxy_for(url);
        // The TCP connection goes to the proxy if there is one, while the request and the TLS
        // handshake still concern `url`.
        const Url& peer = proxy ? *proxy : url;
        const std::string peer_name = peer.authority(true);

        beast::tcp_stream stream(ex);
        if (auto connected = co_await connect_by(stream, peer, deadline.connect_by(connect_limit()));
            !connected) {
            co_return fail((proxy ? "connect to proxy " : "connect to ") + peer_name +
                           " failed: " + connected.error());
        }
        // Connecting had its own, perhaps shorter, limit. This is an absolute time, so slow
        // progress in the steps that follow does not extend it.
        stream.expires_at(deadline.at());

        // Plain HTTP through a proxy names the whole URL; HTTPS tunnels through CONNECT.
        const bool absolute_form = proxy && !url.https;
        if (!url.https) {
            co_return co_await exchange(stream, request, url, proxy, absolute_form, choose_sink);
        }
        // The tunnel is opened on the bare TCP stream, before TLS wraps it, because the TLS
        // session is with the target and the proxy only passes its bytes along.
        if (proxy) {
            if (auto tunnel = co_await open_tunnel(stream, url, *proxy); !tunnel) {
                co_return fail("proxy " + peer_name + ": " + tunnel.error());
            }
        }
        ssl::stream<beast::tcp_stream> tls(std::move(stream), tls_);
        if (auto secured = co_await tls_handshake(tls, url); !secured) co_return Error{secured.error()};
        // Inside the tunnel the target is addressed as if directly. Passing no proxy here also
        // keeps the proxy's credentials, already sent with CONNECT, out of what the target
        // receives.
        co_return co_await exchange(tls, request, url, std::nullopt, false, choose_sink);
    }

    static asio::awaitable<Status> open_tunnel(beast::tcp_stream& stream, const Url& target,
                                               const Url& proxy) {
        http::request<http::empty_body> connect_request{http::verb::connect, target.authority(true), 11};
        connect_request.set(http::field::host, target.authority(true));
        if (!proxy.userinfo.empty()) {
            connect_request.set(http::field::proxy_authorization, proxy_authorization(proxy));
        }
        boost::system::error_code ec;
        co_await http::async_write(stream, connect_request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(describe(ec));
        // Dropped when this function returns. In TLS the client speaks first, so no bytes from the
        // target are expected right behind the proxy's header.
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // The answer to CONNECT has no body: the tunnel starts right after its header.
        parser.skip(true);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(describe(ec));
        // Only 200 opens the tunnel. A proxy that wants credentials typically gives 407, which
        // `run_hop` reports as "proxy <peer>: CONNECT answered 407".
        if (parser.get().result_int() != 200) {
            co_return fail("CONNECT answered " + std::to_string(parser.get().result_int()));
        }
        co_return Status{};
    }

    // One request and its answer on a connected stream, the same code for plain TCP and TLS. An
    // Error means that no usable header came or that a redirect led nowhere; body failures go into
    // the HopResult.
    template <class Stream>
    asio::awaitable<Result<HopResult>> exchange(Stream& stream, const HttpRequest& request, const Url& url,
                                                const std::optional<Url>& proxy, bool absolute_form,
                                                const SinkChooser& choose_sink) {
        const std::string where = url.authority(true);
        http::request<http::string_body> out;
        out.method_string(request.method);
        out.target(absolute_form ? url.text() : url.target);
        out.version(11);
        out.set(http::field::host, url.authority());
        if (settings_ && !settings_->user_agent.empty())
            out.set(http::field::user_agent, settings_->user_agent);
        out.set(http::field::accept, "*/*");
        // Only a proxy that reads the request itself gets its credentials here. `absolute_form`
        // implies that `proxy` has a value, so it can be dereferenced.
        if (absolute_form && !proxy->userinfo.empty()) {
            out.set(http::field::proxy_authorization, proxy_authorization(*proxy));
        }
        // `set` replaces a field of the same name, so the caller's headers override the defaults
        // above, and of a name given twice the last value stays. Connection and the payload fields
        // are set afterwards and keep our values.
        for (const auto& [name, value] : request.headers) out.set(name, value);
        // One request per connection: nothing is pooled, so say so.
        out.set(http::field::connection, "close");
        // Copied rather than moved, since the same request may be sent again after a redirect.
        out.body() = request.body;
        // Derives Content-Length from the body and the method, so both must be in place by now.
        out.prepare_payload();

        boost::system::error_code ec;
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("send request to " + where + " failed: " + describe(ec));

        // Beast reads no more than the buffer's free room (at least 512 bytes,
        // at most 64 KiB) per call. An empty buffer that the body keeps
        // draining never grows, so without this room a large body comes in
        // 512 bytes per system call.
        beast::flat_buffer buffer;
        buffer.reserve(READ_ROOM);
        http::response_parser<http::buffer_body> parser;
        // Beast's own default limit would fail large downloads; how much is too much is left to
        // the sink.
        parser.body_limit(boost::none);
        // The answer to HEAD may announce a length, but no body follows. Without this the parser
        // would go on expecting one.
        if (request.method == "HEAD") parser.skip(true);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("read answer from " + where + " failed: " + describe(ec));

        HopResult hop;
        hop.status = parser.get().result_int();
        for (const auto& field : parser.get()) {
            hop.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        // With a Location, the body is left unread and the next hop uses a new connection. A
        // redirect status without one falls through and counts as the final answer, body included.
        if (is_redirect(hop.status)) {
            auto location = parser.get().find(http::field::location);
            if (location != parser.get().end()) {
                hop.redirect = resolve_location(url, location->value());
                if (!hop.redirect)
                    co_return fail("redirect to an unusable location: " + std::string(location->value()));
                co_return hop;
            }
        }
        BodySink* sink = choose_sink(hop.status);
        if (sink == nullptr) co_return hop;

        // Already true after the header when no body can follow, as with 204, 304, Content-Length:
        // 0 or HEAD.
        if (parser.is_done()) co_return hop;
        if (parser.chunked()) {
            co_await read_chunked_body(stream, buffer, parser, *sink, where, hop);
        } else {
            std::optional<std::uint64_t> length;
            // No part of the body has been parsed yet, so what remains is the whole announced
            // length. Without a length the body runs until the peer closes.
            if (const auto announced = parser.content_length_remaining()) length = *announced;
            co_await read_plain_body(stream, buffer, length, *sink, where, hop);
        }
        co_return hop;
    }

    // A chunked body goes through the parser, which takes the framing out.
    template <class Stream>
    static asio::awaitable<void> read_chunked_body(Stream& stream, beast::flat_buffer& buffer,
                                                   http::response_parser<http::buffer_body>& parser,
                                                   BodySink& sink, const std::string& where, HopResult& hop) {
        boost::system::error_code ec;
        while (!parser.is_done()) {
            auto room = co_await sink.room();
            if (!room) {
                hop.sink_error = room.error();
                co_return;
            }
            // Tells the parser where to write. It moves both values on as it goes, so `size` ends
            // up as the room left unused: with 65536 offered and 60000 left, 5536 bytes were
            // filled.
            parser.get().body().data = room->data();
            parser.get().body().size = room->size();
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            // Only says that the room is full; the next round offers more.
            if (ec == http::error::need_buffer) ec = {};
            // Before the check of `ec`, so that bytes which came ahead of a failure still reach
            // the sink.
            if (Status taken = sink.take(room->size() - parser.get().body().size); !taken) {
                hop.sink_error = taken.error();
                co_return;
            }
            if (ec) {
                hop.body_error = "read body from " + where + " failed: " + describe(ec);
                co_return;
            }
        }
    }

    // Any other body is the bytes as sent, up to the announced length or,
    // without one, to the end of the connection. They go from the connection
    // straight into the sink's room, in reads as large as the room: through
    // the parser they would be copied once more, 64 KiB per read.
    template <class Stream>
    static asio::awaitable<void> read_plain_body(Stream& stream, beast::flat_buffer& buffer,
                                                 std::optional<std::uint64_t> left, BodySink& sink,
                                                 const std::string& where, HopResult& hop) {
        boost::system::error_code ec;
        while (!left || *left > 0) {
            auto room = co_await sink.room();
            if (!room) {
                hop.sink_error = room.error();
                co_return;
            }
            // Capped at what is left of the body: with 65536 of room and 1000 bytes to come, 1000
            // are asked for. The cast cannot cut anything off, as the result is at most the size
            // of the room.
            const std::size_t want =
                left ? static_cast<std::size_t>(std::min<std::uint64_t>(room->size(), *left)) : room->size();
            // What arrived with the header comes first.
            std::size_t filled = asio::buffer_copy(asio::buffer(room->data(), want), buffer.data());
            // Once the buffer is used up, later rounds copy 0 bytes from it and read from the
            // connection alone.
            buffer.consume(filled);
            // One read may bring less than asked for, so this repeats until the room is full or
            // the connection ends or fails; `filled` then counts what did arrive.
            while (filled < want && !ec) {
                filled += co_await stream.async_read_some(asio::buffer(room->data() + filled, want - filled),
                                                          asio::redirect_error(asio::use_awaitable, ec));
            }
            if (left) *left -= filled;
            if (Status taken = sink.take(filled); !taken) {
                hop.sink_error = taken.error();
                co_return;
            }
            // Checked after `take`, so the last, partly filled room is kept. Over TLS, a
            // connection cut without the closing alert gives a different code than eof, so it is
            // reported as a failure even when no length was announced.
            if (ec == asio::error::eof) {
                // The end of the connection ends a body of no announced length.
                if (!left) co_return;
                // The peer closed too early: of 100 announced bytes only 60 came, say. The 60 are
                // in the sink, and the hop gets a `body_error`.
                ec = http::error::partial_message;
            }
            if (ec) {
                hop.body_error = "read body from " + where + " failed: " + describe(ec);
                co_return;
            }
        }
    }

    // Unset means no User-Agent, no connect limit, and no deadline beyond a request's own timeout.
    std::optional<HttpClientSettings> settings_;
    ProxyRules proxies_;
    // Shared by the TLS connections of this client, each of which refers to it while it is open.
    ssl::context tls_;
};

}  // namespace

// `settings` may be null and is copied, so it need not outlive the call. The proxy rules are taken
// from the environment here, once for the client's lifetime. If TLS cannot be set up there is no
// client at all, not even for plain http.
Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientSettings* settings) {
    std::optional<HttpClientSettings> copy;
    if (settings) copy = *settings;
    auto client = std::make_shared<BeastHttpClient>(std::move(copy), ProxyRules::from_environment());
    if (auto ready = client->init_tls(); !ready) return Error{ready.error()};
    return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace tarnevo::net
