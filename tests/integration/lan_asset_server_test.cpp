// The LAN asset server over real loopback sockets, against what any host on
// the LAN can send: request bodies, more connections than it serves at once,
// requests that trickle in and readers that take a trickle. The caps and
// deadlines are shrunk where the test needs them to show in moments.

#include "cas/fetch.hpp"
#include "cas/lan_server.hpp"
#include "cas/store.hpp"
#include "host/crypto.hpp"
#include "host/socket_private.hpp"
#include "net/listener.hpp"
#include "support/async.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const std::string CAFE = "my-cafe";
const std::string KEY = host::sha256_hex("token-1");
// Far beyond any limit of these tests.
constexpr auto PATIENCE = 30s;

asio::ip::address_v4 loopback(int last) {
    return asio::ip::make_address_v4("127.0.0." + std::to_string(last));
}

// An asset server on 127.0.0.1:0, serving one asset, with `limits`.
class Server {
public:
    Server(const std::string& content, net::ServerLimits limits)
        : store_(std::make_shared<cas::CasStore>(dir_.path() / "cache", CAFE, KEY)),
          digest_(host::sha256_hex(content)) {
        // As the client does at start-up: a peer that goes mid-body must not end the test program.
        host::ignore_broken_pipe_signal();
        EXPECT_TRUE(cas::store_verified(store_->root / (digest_ + ".bin"), content, digest_).ok());
        auto listener =
            net::open_listener(io_.get_executor(), tcp::endpoint(loopback(1), 0), net::PortRebind::at_once);
        endpoint_ = listener->local_endpoint();
        asio::co_spawn(io_, cas::serve_lan_assets(store_, std::move(*listener), never(), std::move(limits)),
                       asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    const tcp::endpoint& endpoint() const { return endpoint_; }
    const std::string& digest() const { return digest_; }

    // A request for the asset with the right proof; `extra` ends in a blank line.
    std::string request(const std::string& method = "GET", const std::string& extra = "\r\n") const {
        return method + " /lan/asset/" + digest_ + " HTTP/1.1\r\nHost: desk\r\n" +
               std::string(cas::CAS_AUTH_HEADER) + ": " + cas::cas_auth_digest(CAFE, digest_, KEY) + "\r\n" +
               extra;
    }

private:
    static asio::awaitable<void> never() {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
    }

    test::TempDir dir_;
    std::shared_ptr<cas::CasStore> store_;
    std::string digest_;
    asio::io_context io_;
    tcp::endpoint endpoint_;
    std::vector<std::thread> threads_;
};

// A client connection from a chosen loopback address, run by the test.
class Peer {
public:
    explicit Peer(int last_address_byte) : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(loopback(last_address_byte), 0));
    }

    void connect(const tcp::endpoint& server) { socket_.connect(server); }
    void send(const std::string& bytes) {
        boost::system::error_code ec;  // a server that has closed shows in what is read
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // What the server sent until it closed the connection; none when it was
    // still open after `limit`.
    std::optional<std::string> read_until_closed(std::chrono::steady_clock::duration limit = PATIENCE) {
        std::string received;
        bool closed = false;
        std::array<char, 4096> chunk;
        std::function<void(boost::system::error_code, std::size_t)> on_read =
            [&](boost::system::error_code ec, std::size_t n) {
                received.append(chunk.data(), n);
                if (ec) {
                    closed = true;
                    return;
                }
                socket_.async_read_some(asio::buffer(chunk), on_read);
            };
        socket_.async_read_some(asio::buffer(chunk), on_read);
        io_.run_for(limit);
        if (!closed) {
            socket_.cancel();
            io_.run();
        }
        io_.restart();
        if (!closed) return std::nullopt;
        return received;
    }

    // One whole exchange on this connection: the answer up to the server's close.
    std::optional<std::string> ask(const tcp::endpoint& server, const std::string& request) {
        boost::system::error_code ec;
        socket_.connect(server, ec);
        if (ec) return std::nullopt;
        send(request);
        return read_until_closed();
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

bool answered_with(const std::optional<std::string>& answer, std::string_view status_line) {
    return answer && answer->starts_with(status_line);
}

// Asks from `address` until the server answers 200, for a place that is about
// to come free; the last answer (none: left open).
std::optional<std::string> ask_until_served(const Server& server, int address, const std::string& request) {
    std::optional<std::string> answer;
    test::wait_until(
        [&] {
            answer = Peer(address).ask(server.endpoint(), request);
            return answered_with(answer, "HTTP/1.1 200 ");
        },
        PATIENCE);
    return answer;
}

TEST(LanAssetServer, RequestsThatDeclareABodyAreRefusedAndTheConnectionClosed) {
    Server server("scene", cas::lan_server_limits());
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"GET with a body", server.request("GET", "Content-Length: 5\r\n\r\nhello")},
        {"GET declaring 2 MiB it never sends", server.request("GET", "Content-Length: 2097152\r\n\r\n")},
        {"GET with a chunked body",
         server.request("GET", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
        {"HEAD with a body", server.request("HEAD", "Content-Length: 1\r\n\r\nx")},
        {"POST with a body", server.request("POST", "Content-Length: 3\r\n\r\nabc")},
        {"another path with a body", "GET /other HTTP/1.1\r\nHost: desk\r\nContent-Length: 2\r\n\r\nhi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(2);
        auto answer = peer.ask(server.endpoint(), c.request);
        ASSERT_TRUE(answer) << "the connection was left open";
        EXPECT_TRUE(answered_with(answer, "HTTP/1.1 413 ")) << *answer;
        EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
    }
    // A length of zero declares no body; the asset is served, and the connection ends with its answer.
    Peer peer(2);
    auto served = peer.ask(server.endpoint(), server.request("GET", "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(served) << "the connection was left open";
    EXPECT_TRUE(answered_with(served, "HTTP/1.1 200 ")) << *served;
    EXPECT_TRUE(served->ends_with("\r\n\r\nscene")) << *served;
}

TEST(LanAssetServer, ConnectionsOverACapAreClosedAtOnceAndTheirPlaceIsFreedWhenOneEnds) {
    net::ServerLimits limits = cas::lan_server_limits();
    limits.max_connections = 4;
    limits.max_per_source = 2;
    limits.request_deadline = 10min;  // the held connections stay until the test is done with them
    Server server("scene", limits);

    // Two idle connections from each of two addresses fill the server.
    std::vector<std::unique_ptr<Peer>> held;
    for (int address : {2, 2, 3, 3}) {
        held.push_back(std::make_unique<Peer>(address));
        held.back()->connect(server.endpoint());
    }
    // The third from one address, and any from a third address, are closed
    // unanswered. Connections are taken in order, so by then the four are held.
    for (int address : {2, 3, 4}) {
        SCOPED_TRACE(address);
        Peer over(address);
        auto answer = over.ask(server.endpoint(), server.request());
        ASSERT_TRUE(answer) << "a connection over the cap was kept";
        EXPECT_EQ(*answer, "");
    }
    // One held connection asks and is answered; with its end a place is free again.
    held[0]->send(server.request());
    auto answer = held[0]->read_until_closed();
    EXPECT_TRUE(answered_with(answer, "HTTP/1.1 200 ")) << answer.value_or("(still open)");
    auto newcomer = ask_until_served(server, 4, server.request());
    EXPECT_TRUE(answered_with(newcomer, "HTTP/1.1 200 ")) << newcomer.value_or("(still open)");
    // The others were held all along and still get their answers.
    for (std::size_t i = 1; i < held.size(); ++i) {
        held[i]->send(server.request());
        EXPECT_TRUE(answered_with(held[i]->read_until_closed(), "HTTP/1.1 200 ")) << i;
    }
}

// Sends `request` a byte every `gap`, never reaching its end; true when the
// server closed the connection within PATIENCE.
asio::awaitable<bool> trickle_until_closed(tcp::endpoint server, std::string request,
                                           std::chrono::milliseconds gap) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    auto closed = [&]() -> asio::awaitable<bool> {
        std::array<char, 256> sink;
        boost::system::error_code ec;
        while (!ec)
            co_await socket.async_read_some(asio::buffer(sink),
                                            asio::redirect_error(asio::use_awaitable, ec));
        co_return true;
    };
    auto trickle = [&]() -> asio::awaitable<bool> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::size_t sent = 0;
        for (auto until = std::chrono::steady_clock::now() + PATIENCE;
             std::chrono::steady_clock::now() < until;) {
            // The header's start, then a header line that never ends.
            const char byte = sent < request.size() ? request[sent] : 'X';
            ++sent;
            boost::system::error_code ec;
            co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                       asio::redirect_error(asio::use_awaitable, ec));
            pause.expires_after(gap);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return false;
    };
    auto outcome = co_await (closed() || trickle());
    co_return outcome.index() == 0;
}

TEST(LanAssetServer, ARequestMustBeInByItsDeadlineHoweverItTricklesIn) {
    net::ServerLimits limits = cas::lan_server_limits();
    limits.request_deadline = 500ms;
    Server server("scene", limits);
    // Each byte well within the deadline: only a deadline for the whole request ends it.
    const std::string header = server.request("GET", "X-Padding: ");
    EXPECT_TRUE(test::run_on_strand(trickle_until_closed(server.endpoint(), header, 50ms)));
}

// Reads the answer a little at a time, never stalling, until the server ends
// the connection or PATIENCE is up. `reading` is set once the answer starts.
asio::awaitable<void> read_slowly(tcp::endpoint server, std::string request, std::promise<void>& reading) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::array<char, 1024> sip;
    boost::system::error_code ec;
    co_await socket.async_read_some(asio::buffer(sip), asio::use_awaitable);
    reading.set_value();
    for (auto until = std::chrono::steady_clock::now() + PATIENCE;
         !ec && std::chrono::steady_clock::now() < until;) {
        co_await socket.async_read_some(asio::buffer(sip), asio::redirect_error(asio::use_awaitable, ec));
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

TEST(LanAssetServer, AReaderThatTakesATrickleIsCutOffByTheResponseDeadline) {
    net::ServerLimits limits = cas::lan_server_limits();
    limits.max_connections = 1;
    limits.response_deadline = [](std::uint64_t) -> std::chrono::steady_clock::duration { return 500ms; };
    // At the reader's pace this would take far longer than the test waits.
    Server server(std::string(64 * 1024 * 1024, 'a'), limits);
    asio::io_context io;
    std::promise<void> reading;
    asio::co_spawn(io, read_slowly(server.endpoint(), server.request(), reading), asio::detached);
    std::thread reader([&io] { io.run(); });
    const bool holds_the_place = reading.get_future().wait_for(PATIENCE) == std::future_status::ready;
    EXPECT_TRUE(holds_the_place) << "the slow reader was never answered";

    // The slow reader holds the only place until its response's deadline ends it.
    if (holds_the_place) {
        auto answer = ask_until_served(server, 3, server.request("HEAD"));
        EXPECT_TRUE(answered_with(answer, "HTTP/1.1 200 ")) << answer.value_or("(still open)");
    }
    // What the server sent before it gave up is still on its way; the reader need not take it all.
    io.stop();
    reader.join();
}

}  // namespace
}  // namespace tarnevo
