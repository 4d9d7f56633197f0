#include "net/http_server.hpp"

#include "base/describe.hpp"
#include "host/socket_private.hpp"
#include "net/send_file.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto WRITE_DEADLINE = std::chrono::seconds(30);
constexpr auto DRAIN_DEADLINE = std::chrono::seconds(5);
constexpr std::size_t DRAIN_MAX_BYTES = 64 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

using DrainedChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<const ServerLimits> limits)
        : stream_(std::move(socket)), limits_(std::move(limits)) {}

    asio::awaitable<void> run(RequestHandler handler) {
        beast::flat_buffer buffer;
        for (;;) {
            idle_ = true;
            if (stop_requested_) break;
            http::request_parser<http::string_body> parser;
            parser.body_limit(limits_->accepts_body ? MAX_BODY_BYTES : 0);
            // Browsers send every cookie of 127.0.0.1 to every port, so other
            // local apps' cookies can make a request header large.
            parser.header_limit(MAX_HEADER_BYTES);
            boost::system::error_code ec;
            // One deadline for the whole request: the stream's expiry is a
            // point in time, which later reads do not move.
            stream_.expires_after(limits_->request_deadline);
            co_await http::async_read_header(stream_, buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
            // A declared length over the limit is refused as soon as the header is in.
            const bool declared_too_large = ec == http::error::body_limit;
            const bool header_too_large = ec == http::error::header_limit;
            if (ec && !declared_too_large && !header_too_large) break;
            idle_ = false;

            if (!header_too_large && !limits_->accepts_body && declares_body(parser, declared_too_large)) {
                co_await refuse(http::status::payload_too_large);
                co_await drain_refused_request();
                break;
            }

            IncomingRequest in;
            if (header_too_large) {
                in.header_too_large = true;
            } else if (declared_too_large) {
                in.body_read = BodyRead::too_large;
            } else if (!parser.is_done()) {
                co_await http::async_read(stream_, buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::body_limit) {
                    in.body_read = BodyRead::too_large;
                } else if (ec) {
                    in.body_read = BodyRead::failed;
                    in.body_error = ec.message();
                }
            }
            if (!header_too_large) in.message = parser.release();
            // After a refused header or body the stream stands somewhere inside
            // it, so the connection cannot carry another request.
            const bool reusable =
                !header_too_large && in.message.keep_alive() && in.body_read == BodyRead::complete;

            Reply reply = co_await handler(in);
            Response& response = reply.message;
            response.keep_alive(reusable && limits_->keep_alive && !stop_requested_);
            if (reply.file) {
                response.content_length(reply.file->size());
            } else {
                response.prepare_payload();
            }
            // A HEAD answer carries the file's length but not the file.
            const bool sends_file = reply.file && in.message.method() != http::verb::head;
            const Clock::time_point deadline =
                response_deadline(sends_file ? reply.file->size() : response.body().size());
            stream_.expires_at(std::min(Clock::now() + WRITE_DEADLINE, deadline));
            co_await http::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            if (sends_file) {
                if (!co_await send_file_body(stream_, *reply.file, WRITE_DEADLINE, deadline)) break;
            }
            if (header_too_large || in.body_read == BodyRead::too_large) {
                co_await drain_refused_request();
                break;
            }
            if (!response.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    // Answers with an empty body and the connection's end.
    asio::awaitable<void> refuse(http::status status) {
        Response refusal{status, 11};
        refusal.keep_alive(false);
        refusal.prepare_payload();
        boost::system::error_code ec;
        stream_.expires_after(WRITE_DEADLINE);
        co_await http::async_write(stream_, refusal, asio::redirect_error(asio::use_awaitable, ec));
    }

    // A client still sending a refused header or body would see a reset
    // instead of our answer if the socket closed with its data unread; take in
    // (and drop) what it sends for a bounded time and amount so the answer
    // reaches it.
    asio::awaitable<void> drain_refused_request() {
        boost::system::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(DRAIN_DEADLINE);
        std::array<char, 64 * 1024> sink;
        std::size_t total = 0;
        while (!ec && total < DRAIN_MAX_BYTES) {
            total += co_await stream_.async_read_some(asio::buffer(sink),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Runs on the connection's strand: an idle connection closes now, a busy
    // one after the response it is working on.
    void request_stop() {
        stop_requested_ = true;
        if (idle_) stream_.cancel();
    }

    tcp::socket::executor_type executor() { return stream_.get_executor(); }

private:
    // A length of 0 declares no body; chunked always declares one.
    static bool declares_body(const http::request_parser<http::string_body>& parser,
                              bool declared_too_large) {
        return declared_too_large || parser.chunked() || parser.content_length().value_or(0) > 0;
    }

    Clock::time_point response_deadline(std::uint64_t body_bytes) const {
        if (!limits_->response_deadline) return Clock::time_point::max();
        return Clock::now() + limits_->response_deadline(body_bytes);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const ServerLimits> limits_;
    bool idle_ = true;
    bool stop_requested_ = false;
};

class ConnectionSet {
public:
    ConnectionSet(const asio::any_io_executor& ex, std::shared_ptr<const ServerLimits> limits)
        : drained_(ex, 1), limits_(std::move(limits)) {}

    // None when the connection would go over a cap; it is then not kept.
    std::optional<std::uint64_t> add(std::shared_ptr<Connection> conn, const asio::ip::address& source) {
        std::lock_guard lock(mutex_);
        const std::size_t max_total = limits_->max_connections;
        const std::size_t max_from_source = limits_->max_per_source;
        if (max_total != 0 && live_.size() >= max_total) return std::nullopt;
        std::size_t& from_source = per_source_[source];
        if (max_from_source != 0 && from_source >= max_from_source) return std::nullopt;
        ++from_source;
        auto id = next_id_++;
        live_.emplace(id, Live{std::move(conn), source});
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = live_.find(id);
        if (it == live_.end()) return;
        auto counted = per_source_.find(it->second.source);
        if (--counted->second == 0) per_source_.erase(counted);
        live_.erase(it);
        if (stopping_ && live_.empty()) drained_.try_send(boost::system::error_code{});
    }

    asio::awaitable<void> stop_and_drain() {
        std::vector<std::shared_ptr<Connection>> snapshot;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto& [id, live] : live_) snapshot.push_back(live.conn);
        }
        for (auto& conn : snapshot) {
            asio::post(conn->executor(), [conn] { conn->request_stop(); });
        }
        // The channel keeps the signal, so a connection that ends before this
        // wait starts is not missed.
        if (!snapshot.empty()) co_await drained_.async_receive(asio::use_awaitable);
    }

private:
    struct Live {
        std::shared_ptr<Connection> conn;
        asio::ip::address source;
    };

    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    bool stopping_ = false;
    std::map<std::uint64_t, Live> live_;
    std::map<asio::ip::address, std::size_t> per_source_;  // only sources with a live connection
    DrainedChannel drained_;
    std::shared_ptr<const ServerLimits> limits_;
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const RequestHandler& handler,
                                  const std::shared_ptr<ConnectionSet>& connections,
                                  const std::shared_ptr<const ServerLimits>& limits,
                                  const BugReporter& report_bug) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection that died while queued: back off
            // briefly instead of spinning, then keep serving.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) continue;  // gone already; the socket closes here
        host::keep_socket_private(static_cast<std::uintptr_t>(socket.native_handle()));
        auto conn = std::make_shared<Connection>(std::move(socket), limits);
        // Over a cap the connection closes here, at once: waiting in the
        // queue instead would let a flood hold the port shut for everyone.
        auto id = connections->add(conn, peer.address());
        if (!id) continue;
        asio::co_spawn(conn->executor(), conn->run(handler),
                       [connections, id = *id, report_bug](std::exception_ptr error) {
                           connections->remove(id);
                           if (error) report_bug(describe(error));
                       });
    }
}

}  // namespace

asio::awaitable<void> serve_http(tcp::acceptor acceptor, RequestHandler handler,
                                 asio::awaitable<void> stop_signal, BugReporter report_bug,
                                 ServerLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
    host::keep_socket_private(static_cast<std::uintptr_t>(listener->native_handle()));
    auto shared_limits = std::make_shared<const ServerLimits>(std::move(limits));
    auto connections = std::make_shared<ConnectionSet>(ex, shared_limits);
    // The stop signal starts on this strand ahead of every accept completion,
    // so a stop asked for by any request finds it waiting. Closing the
    // acceptor here ends the accept loop.
    asio::co_spawn(ex, std::move(stop_signal),
                   asio::bind_executor(ex, [listener, report_bug](std::exception_ptr error) {
                       boost::system::error_code ignored;
                       listener->close(ignored);
                       if (error) report_bug(describe(error));
                   }));
    co_await accept_loop(*listener, handler, connections, shared_limits, report_bug);
    co_await connections->stop_and_drain();
}

}  // namespace tarnevo::net
