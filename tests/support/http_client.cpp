/*
 * Sends one HTTP/1.1 request over a fresh loopback connection and hands back the parsed reply. The
 * blocking entry point builds the whole message, then runs a coroutine that connects, writes and
 * reads in turn. No step takes an error code, so a failure in one of them leaves as an exception.
 */
#include "support/http_client.hpp"

#include "support/async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tarnevo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
asio::awaitable<HttpReply> exchange(unsigned short port, http::request<http::string_body> req) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once, so connecting, writing and reading share these 20 seconds rather than getting 20
    // each.
    stream.expires_after(std::chrono::seconds(20));
    co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                  asio::use_awaitable);
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    HttpReply reply;
    co_await http::async_read(stream, buffer, reply, asio::use_awaitable);
    co_return reply;
}
}  // namespace

HttpReply http_request(unsigned short port, http::verb method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    // Sets Content-Length from the body, so the body must be in place first.
    req.prepare_payload();
    return run_async(exchange(port, std::move(req)), 1);
}

}  // namespace tarnevo::test
