#include "net/http_client.hpp"

#include "base/text.hpp"
#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "net/http_settings.hpp"
#include "net/posix/beast_connect.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"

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

#include <array>
#include <filesystem>
#include <functional>
#include <system_error>

namespace tarnevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t BODY_CHUNK = 256 * 1024;
constexpr std::size_t READ_ROOM = 64 * 1024;

// Where the body of the final answer goes. A failure here is the sink's, not
// the connection's, and is reported apart from body read failures.
using BodySink = std::function<Status(const char* data, std::size_t size)>;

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
    return "Basic " + base64_encode(percent_decode(proxy.userinfo).value_or(std::string()));
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "request timed out";
    if (ec == http::error::end_of_stream || ec == asio::error::eof)
        return "connection closed before the answer was complete";
    return describe_net_error(ec);
}

class Deadline {
public:
    explicit Deadline(std::optional<std::chrono::milliseconds> limit)
        : at_(Clock::now() +
              (limit ? *limit : std::chrono::duration_cast<std::chrono::milliseconds>(NO_DEADLINE))) {}
    Clock::time_point at() const { return at_; }
    Clock::time_point connect_by(std::optional<std::chrono::milliseconds> connect_limit) const {
        if (!connect_limit) return at_;
        return std::min(at_, Clock::now() + *connect_limit);
    }

private:
    Clock::time_point at_;
};

class BeastHttpClient final : public HttpClient {
public:
    BeastHttpClient(std::optional<HttpClientSettings> settings, ProxyRules proxies)
        : settings_(std::move(settings)), proxies_(std::move(proxies)), tls_(ssl::context::tls_client) {}

    Status init_tls() { return init_client_tls(tls_); }

    asio::awaitable<Result<HttpResponse>> request(HttpRequest request) override {
        std::string body;
        BodySink sink = [&](const char* data, std::size_t size) -> Status {
            if (body.size() + size > MAX_IN_MEMORY_BODY) return fail("response body too large");
            body.append(data, size);
            return {};
        };
        const bool head_only = request.head_only;
        const SinkChooser always = [&](unsigned) { return head_only ? nullptr : &sink; };
        auto hop = co_await run(std::move(request), always);
        if (!hop) co_return Error{hop.error()};
        HttpResponse response{hop->status, std::move(hop->headers), std::move(body),
                              std::move(hop->body_error)};
        if (hop->sink_error) response.body_error = hop->sink_error;
        co_return response;
    }

    asio::awaitable<Result<DownloadResponse>> download(HttpRequest request,
                                                       std::filesystem::path file) override {
        std::optional<host::WriteFile> out;
        host::Sha256 hasher;
        std::uint64_t size = 0;
        BodySink sink = [&](const char* data, std::size_t n) -> Status {
            if (!out) {
                auto created = host::WriteFile::create(file);
                if (!created) return fail(created.error());
                out.emplace(std::move(*created));
            }
            hasher.update(data, n);
            size += n;
            return out->write(data, n);
        };
        const SinkChooser only_success = [&](unsigned status) -> BodySink* {
            return is_2xx(status) ? &sink : nullptr;
        };
        auto hop = co_await run(std::move(request), only_success);
        if (!hop) co_return Error{hop.error()};
        DownloadResponse response{hop->status, std::nullopt, hop->body_error, hop->sink_error};
        if (!is_2xx(hop->status)) co_return response;
        // An empty body never reached the sink, but is a file all the same.
        if (!out && !response.body_error && !response.write_error) {
            Status made = sink(nullptr, 0);
            if (!made) response.write_error = made.error();
        }
        if (out && !response.body_error && !response.write_error) {
            if (Status closed = out->close(); !closed) response.write_error = closed.error();
        }
        if (response.body_error || response.write_error) {
            out.reset();
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            co_return response;
        }
        response.file = DownloadedFile{file, hasher.finish_hex(), size};
        co_return response;
    }

private:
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
        if (request.secure_only) {
            if (Status allowed = check_secure_hop(nullptr, *url); !allowed) co_return Error{allowed.error()};
        }
        const Deadline deadline(request_limit(request));
        for (int hop = 0;; ++hop) {
            auto result = co_await run_hop(request, *url, deadline, choose_sink);
            if (!result || !result->redirect) co_return result;
            if (hop >= MAX_REDIRECTS) co_return fail("too many redirects");
            const Url next = *result->redirect;
            if (request.secure_only) {
                if (Status allowed = check_secure_hop(&*url, next); !allowed)
                    co_return Error{allowed.error()};
            }
            redirect_request(request, result->status, *url, next);
            url = next;
        }
    }

    asio::awaitable<Result<HopResult>> run_hop(const HttpRequest& request, const Url& url,
                                               const Deadline& deadline, const SinkChooser& choose_sink) {
        auto ex = co_await asio::this_coro::executor;
        const auto proxy = proxies_.proxy_for(url);
        const Url& peer = proxy ? *proxy : url;
        const std::string peer_name = peer.authority(true);

        beast::tcp_stream stream(ex);
        if (auto connected = co_await connect_by(stream, peer, deadline.connect_by(connect_limit()));
            !connected) {
            co_return fail((proxy ? "connect to proxy " : "connect to ") + peer_name +
                           " failed: " + connected.error());
        }
        stream.expires_at(deadline.at());

        // Plain HTTP through a proxy names the whole URL; HTTPS tunnels through CONNECT.
        const bool absolute_form = proxy && !url.https;
        if (!url.https) {
            co_return co_await exchange(stream, request, url, proxy, absolute_form, choose_sink);
        }
        if (proxy) {
            if (auto tunnel = co_await open_tunnel(stream, url, *proxy); !tunnel) {
                co_return fail("proxy " + peer_name + ": " + tunnel.error());
            }
        }
        ssl::stream<beast::tcp_stream> tls(std::move(stream), tls_);
        if (auto secured = co_await tls_handshake(tls, url); !secured) co_return Error{secured.error()};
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
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // The answer to CONNECT has no body: the tunnel starts right after its header.
        parser.skip(true);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(describe(ec));
        if (parser.get().result_int() != 200) {
            co_return fail("CONNECT answered " + std::to_string(parser.get().result_int()));
        }
        co_return Status{};
    }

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
        if (absolute_form && !proxy->userinfo.empty()) {
            out.set(http::field::proxy_authorization, proxy_authorization(*proxy));
        }
        for (const auto& [name, value] : request.headers) out.set(name, value);
        // One request per connection: nothing is pooled, so say so.
        out.set(http::field::connection, "close");
        out.body() = request.body;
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
        parser.body_limit(boost::none);
        if (request.method == "HEAD") parser.skip(true);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("read answer from " + where + " failed: " + describe(ec));

        HopResult hop;
        hop.status = parser.get().result_int();
        for (const auto& field : parser.get()) {
            hop.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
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

        std::array<char, BODY_CHUNK> chunk;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t got = chunk.size() - parser.get().body().size;
            if (got > 0) {
                if (Status taken = (*sink)(chunk.data(), got); !taken) {
                    hop.sink_error = taken.error();
                    co_return hop;
                }
            }
            if (ec) {
                hop.body_error = "read body from " + where + " failed: " + describe(ec);
                co_return hop;
            }
        }
        co_return hop;
    }

    std::optional<HttpClientSettings> settings_;
    ProxyRules proxies_;
    ssl::context tls_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientSettings* settings) {
    std::optional<HttpClientSettings> copy;
    if (settings) copy = *settings;
    auto client = std::make_shared<BeastHttpClient>(std::move(copy), ProxyRules::from_environment());
    if (auto ready = client->init_tls(); !ready) return Error{ready.error()};
    return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace tarnevo::net
