/*
 * Runs a small loopback HTTP server on blocking sockets and leaves the bytes and timing of each
 * answer to a responder. The accept thread gives each connection a thread of its own, which reads
 * one request, records it under the mutex, calls the responder and shuts the socket down.
 * Destruction ends the accepting first and then joins those threads, so it waits for responders
 * still at work. The free functions are pieces for responders to build on, apart from one that
 * finds an unused port.
 */
#include "support/raw_http_server.hpp"

#include "base/text.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace tarnevo::test {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string RawRequest::header(const std::string& name) const {
    // The colon is part of the match, so asking for "content" does not find Content-Length.
    const std::string wanted = ascii_lower(name) + ":";
    std::size_t start = head.find("\r\n");
    // Starts at the CRLF that ends the request line, which is thus not searched. Each CRLF found
    // ends one line and begins the next, and the first match wins.
    while (start != std::string::npos && start + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", start + 2);
        const std::string line = head.substr(start + 2, end - start - 2);
        if (ascii_lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        start = end;
    }
    return {};
}

RawHttpServer::RawHttpServer(RawResponder responder, bool read_request)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
      responder_(std::move(responder)),
      read_request_(read_request) {
    // The acceptor was bound to port 0, for which the system picks a free port. It is already
    // listening, so a client may connect before the thread reaches accept.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    // Closing the acceptor does not wake a blocking accept on Linux; a last
    // connection does.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    // Joined before the connection threads, because serve() appends to connections_ and the loop
    // below walks it without a lock.
    accept_thread_.join();
    acceptor_.close(ignored);
    for (auto& t : connections_) t.join();
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> RawHttpServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void RawHttpServer::serve() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // The destructor's waking connection ends up here and is dropped unanswered.
        if (ec || stopping_) return;
        connections_.emplace_back([this, s = std::move(socket)]() mutable {
            boost::system::error_code read_ec;
            if (!read_request_) {
                // Nothing is read or recorded here: the responder gets an empty request, and
                // received() does not show the connection.
                responder_(RawRequest{}, s);
                s.shutdown(tcp::socket::shutdown_both, read_ec);
                return;
            }
            asio::streambuf buffer;
            // The read may go past the blank line; head_size counts only up to its end, so what
            // follows in the buffer is already body.
            const std::size_t head_size = asio::read_until(s, buffer, "\r\n\r\n", read_ec);
            if (read_ec) return;
            RawRequest request;
            std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            // Drops the blank line's CRLF but keeps the one ending the last header line.
            request.head = all.substr(0, head_size - 2);
            request.body = all.substr(head_size);
            const std::string length = request.header("content-length");
            const std::size_t want = length.empty() ? 0 : std::stoull(length);
            if (request.body.size() < want) {
                // Only the missing part: with Content-Length 10 and 4 body bytes already buffered,
                // this reads 6.
                std::string rest(want - request.body.size(), '\0');
                asio::read(s, asio::buffer(rest), read_ec);
                request.body += rest;
            }
            {
                // Recorded before the responder runs, so a test that has its answer also finds the
                // request in received().
                std::lock_guard lock(mutex_);
                received_.push_back(request);
            }
            responder_(request, s);
            s.shutdown(tcp::socket::shutdown_both, read_ec);
        });
    }
}

void write_raw(tcp::socket& socket, const std::string& bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
}

// Discards input until a read fails, which includes the client closing its end.
void wait_for_client_to_leave(tcp::socket& socket) {
    char sink[256];
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(sink), ec);
}

// Each connection carries one request, so the answer says so: a client that
// took the connection for reusable could send its next request down it just
// as we close it (WinHTTP then reports an invalid response).
std::string http_answer(unsigned status, const std::string& body, const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

RawResponder answer_half_until(std::string body, std::shared_future<void> rest,
                               std::chrono::steady_clock::duration limit) {
    return [body = std::move(body), rest, limit](const RawRequest&, tcp::socket& socket) {
        const std::string answer = http_answer(200, body);
        // Holds back half the body, rounded down: of 5 bytes, 3 go out with the headers and 2
        // wait.
        const std::size_t first = answer.size() - body.size() / 2;
        write_raw(socket, answer.substr(0, first));
        // The second half follows whether the future became ready or the limit passed.
        rest.wait_for(limit);
        write_raw(socket, answer.substr(first));
    };
}

std::uint16_t unused_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    // The probe closes on return, so nothing reserves the port afterwards.
    return probe.local_endpoint().port();
}

void trickle_raw(tcp::socket& socket, const std::atomic<bool>& stop,
                 std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    boost::system::error_code ec;
    while (!ec && !stop && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The explicit size 1 leaves out the literal's terminating null.
        boost::asio::write(socket, boost::asio::buffer("a", 1), ec);
    }
}

}  // namespace tarnevo::test
