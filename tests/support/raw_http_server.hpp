#pragma once
// A loopback server for HTTP client tests that answers with whatever bytes a
// test scripts, including answers no well-behaved server would send: a body
// cut short, a stall before or inside the answer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnevo::test {

struct RawRequest {
    std::string head;  // request line and headers, up to the blank line
    std::string body;  // as long as its Content-Length says

    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // The value of a header, names compared without case; empty when absent.
    std::string header(const std::string& name) const;
};

// Writes the answer to the socket; the connection closes when it returns.
using RawResponder = std::function<void(const RawRequest&, boost::asio::ip::tcp::socket&)>;

class RawHttpServer {
public:
    // With `read_request` false the responder gets the connection untouched
    // (and an empty request), for protocols that start with the server.
    explicit RawHttpServer(RawResponder responder, bool read_request = true);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<RawRequest> received() const;

private:
    void serve();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    RawResponder responder_;
    bool read_request_;
    mutable std::mutex mutex_;
    std::vector<RawRequest> received_;
    std::vector<std::thread> connections_;
    std::thread accept_thread_;
};

// Writes all of `bytes`, ignoring a peer that has gone.
void write_raw(boost::asio::ip::tcp::socket& socket, const std::string& bytes);

// Holds the connection open until the client gives up on it.
void wait_for_client_to_leave(boost::asio::ip::tcp::socket& socket);

// Sends a byte every 50 ms until the peer has gone, `stop` is set or `limit`
// has passed. Under Wine a client's WinHTTP may keep reading after the call
// has given up, so a test stops the trickle once it has its answer rather
// than wait out the limit.
void trickle_raw(boost::asio::ip::tcp::socket& socket, const std::atomic<bool>& stop,
                 std::chrono::steady_clock::duration limit);

// Answers 200 with `body`: its first half at once, the rest once `rest` is
// ready or `limit` has passed. A download that stands half done, its part
// file begun, until the test lets it end; the test does so once it has its
// answer, since a client may read on after giving up (Wine's WinHTTP does).
RawResponder answer_half_until(std::string body, std::shared_future<void> rest,
                               std::chrono::steady_clock::duration limit);

// A loopback port that nobody listens on: the system hands it out, and it is
// closed again before this returns.
std::uint16_t unused_loopback_port();

// A complete answer with a Content-Length that matches the body.
std::string http_answer(unsigned status, const std::string& body, const std::string& extra_headers = "");

}  // namespace tarnevo::test
