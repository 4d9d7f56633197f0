#include "net/http_server.hpp"

#include "host/socket_private.hpp"
#include "net/send_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace tarnevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto READ_DEADLINE = std::chrono::seconds(60);
constexpr auto WRITE_DEADLINE = std::chrono::seconds(30);
constexpr auto DRAIN_DEADLINE = std::chrono::seconds(5);
constexpr std::size_t DRAIN_MAX_BYTES = 64 * 1024 * 1024;

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

using DrainedChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(tcp::socket socket) : stream_(std::move(socket)) {}

    asio::awaitable<void> run(RequestHandler handler) {
        beast::flat_buffer buffer;
        for (;;) {
            idle_ = true;
            if (stop_requested_) break;
            http::request_parser<http::string_body> parser;
            parser.body_limit(MAX_BODY_BYTES);
            // Browsers send every cookie of 127.0.0.1 to every port, so other
            // local apps' cookies can make a request header large.
            parser.header_limit(MAX_HEADER_BYTES);
            boost::system::error_code ec;
            stream_.expires_after(READ_DEADLINE);
            co_await http::async_read_header(stream_, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            // A declared length over the limit is refused as soon as the header is in.
            const bool declared_too_large = ec == http::error::body_limit;
            const bool header_too_large = ec == http::error::header_limit;
            if (ec && !declared_too_large && !header_too_large) break;
            idle_ = false;

            IncomingRequest in;
            if (header_too_large) {
                in.header_too_large = true;
            } else if (declared_too_large) {
                in.body_read = BodyRead::too_large;
            } else if (!parser.is_done()) {
                co_await http::async_read(stream_, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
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
            response.keep_alive(reusable && !stop_requested_);
            if (reply.file) {
                response.content_length(reply.file->size());
            } else {
                response.prepare_payload();
            }
            stream_.expires_after(WRITE_DEADLINE);
            co_await http::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            // A HEAD answer carries the file's length but not the file.
            if (reply.file && in.message.method() != http::verb::head) {
                if (!co_await send_file_body(stream_, *reply.file, WRITE_DEADLINE)) break;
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
            total += co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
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
    beast::tcp_stream stream_;
    bool idle_ = true;
    bool stop_requested_ = false;
};

class ConnectionSet {
public:
    explicit ConnectionSet(const asio::any_io_executor& ex) : drained_(ex, 1) {}

    std::uint64_t add(std::shared_ptr<Connection> conn) {
        std::lock_guard lock(mutex_);
        auto id = next_id_++;
        live_.emplace(id, std::move(conn));
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        live_.erase(id);
        if (stopping_ && live_.empty()) drained_.try_send(boost::system::error_code{});
    }

    asio::awaitable<void> stop_and_drain() {
        std::map<std::uint64_t, std::shared_ptr<Connection>> snapshot;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            snapshot = live_;
        }
        for (auto& [id, conn] : snapshot) {
            asio::post(conn->executor(), [conn] { conn->request_stop(); });
        }
        // The channel keeps the signal, so a connection that ends before this
        // wait starts is not missed.
        if (!snapshot.empty()) co_await drained_.async_receive(asio::use_awaitable);
    }

private:
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    bool stopping_ = false;
    std::map<std::uint64_t, std::shared_ptr<Connection>> live_;
    DrainedChannel drained_;
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const RequestHandler& handler,
                                  const std::shared_ptr<ConnectionSet>& connections, const BugReporter& report_bug) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(acceptor.get_executor()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection that died while queued: back off
            // briefly instead of spinning, then keep serving.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        host::keep_socket_private(static_cast<std::uintptr_t>(socket.native_handle()));
        auto conn = std::make_shared<Connection>(std::move(socket));
        auto id = connections->add(conn);
        asio::co_spawn(conn->executor(), conn->run(handler),
                       [connections, id, report_bug](std::exception_ptr error) {
                           connections->remove(id);
                           if (error) report_bug(describe(error));
                       });
    }
}

}  // namespace

asio::awaitable<void> serve_http(tcp::acceptor acceptor, RequestHandler handler,
                                 asio::awaitable<void> stop_signal, BugReporter report_bug) {
    auto ex = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
    host::keep_socket_private(static_cast<std::uintptr_t>(listener->native_handle()));
    auto connections = std::make_shared<ConnectionSet>(ex);
    // The stop signal starts on this strand ahead of every accept completion,
    // so a stop asked for by any request finds it waiting. Closing the
    // acceptor here ends the accept loop.
    asio::co_spawn(ex, std::move(stop_signal),
                   asio::bind_executor(ex, [listener, report_bug](std::exception_ptr error) {
                       boost::system::error_code ignored;
                       listener->close(ignored);
                       if (error) report_bug(describe(error));
                   }));
    co_await accept_loop(*listener, handler, connections, report_bug);
    co_await connections->stop_and_drain();
}

}  // namespace tarnevo::net
