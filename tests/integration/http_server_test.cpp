// The local UI server over real loopback sockets: body limits, keep-alive, and
// the graceful stop that lets a request in progress finish.

#include "net/http_server.hpp"
#include "api/control.hpp"
#include "api/frame.hpp"
#include "base/notify_wait.hpp"

#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct EchoReq {
    std::string text;
    static constexpr std::string_view json_name = "EchoReq";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("text", self.text);
    }
};

// A server on 127.0.0.1:0 with a record route, a slow route and the quit route.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auth_ = std::make_shared<const api::UiAuth>(api::UiAuth{"t0k3n"});
        router_ = std::make_shared<api::Router>(api::HandlerState{nullptr, auth_, shutdown_, nullptr});
        router_->add(
            {"/echo",
             false,
             {http::verb::post},
             api::Router::with_record<EchoReq>([](const api::HandlerState&, const net::IncomingRequest&,
                                                  EchoReq req) -> asio::awaitable<net::Response> {
                 co_return api::text_reply(http::status::ok, req.text);
             })});
        router_->add(
            {"/slow",
             false,
             {http::verb::get},
             [this](const api::HandlerState&, const net::IncomingRequest&) -> asio::awaitable<net::Response> {
                 slow_started_.set_value();
                 asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
                 co_await t.async_wait(asio::use_awaitable);
                 co_return api::text_reply(http::status::ok, "finished");
             }});
        router_->add({"/local/quit", false, {http::verb::post}, api::handle_local_quit});

        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        auto router = router_;
        served_ = asio::co_spawn(asio::make_strand(io_),
                                 net::serve_http(
                                     std::move(acceptor),
                                     [router](const net::IncomingRequest& in) -> asio::awaitable<net::Reply> {
                                         co_return co_await router->handle(in);
                                     },
                                     shutdown_->async_wait(asio::use_awaitable), [](const std::string&) {}),
                                 asio::use_future);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        shutdown_->notify_all();
        served_.wait_for(10s);
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    bool served_ended(std::chrono::milliseconds limit) {
        return served_.wait_for(limit) == std::future_status::ready;
    }

    asio::io_context io_;
    std::shared_ptr<ShutdownNotify> shutdown_ = std::make_shared<ShutdownNotify>();
    std::shared_ptr<const api::UiAuth> auth_;
    std::shared_ptr<api::Router> router_;
    std::promise<void> slow_started_;
    std::future<void> served_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
};

TEST_F(ServerFixture, DecodesBodiesUpToTheLimit) {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    auto ok = test::http_request(port_, http::verb::post, "/echo", json, R"({"text":"hi"})");
    EXPECT_EQ(ok.result(), http::status::ok);
    EXPECT_EQ(ok.body(), "hi");

    const std::string big = R"({"text":")" + std::string(net::MAX_BODY_BYTES, 'x') + R"("})";
    auto refused = test::http_request(port_, http::verb::post, "/echo", json, big);
    EXPECT_EQ(refused.result(), http::status::payload_too_large);
    EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");

    const std::string just_fits = R"({"text":")" + std::string(net::MAX_BODY_BYTES - 11, 'y') + R"("})";
    ASSERT_EQ(just_fits.size(), net::MAX_BODY_BYTES);
    auto fits = test::http_request(port_, http::verb::post, "/echo", json, just_fits);
    EXPECT_EQ(fits.result(), http::status::ok);
    EXPECT_EQ(fits.body().size(), net::MAX_BODY_BYTES - 11);
}

TEST_F(ServerFixture, OversizedHeadersAreRefusedThroughTheOriginLayer) {
    // Browsers send every cookie of 127.0.0.1 to every port, so a header this
    // large comes from ordinary pages too.
    const std::string origin = "http://localhost:3000";
    struct Case {
        std::size_t cookie_bytes;
        http::status status;
    };
    for (const Case& c : {Case{net::MAX_HEADER_BYTES - 1024, http::status::method_not_allowed},
                          Case{net::MAX_HEADER_BYTES + 1, http::status::request_header_fields_too_large},
                          Case{4 * net::MAX_HEADER_BYTES, http::status::request_header_fields_too_large}}) {
        SCOPED_TRACE(c.cookie_bytes);
        // One header field holds at most 64 KiB here, so the cookies come in pieces.
        std::vector<std::pair<std::string, std::string>> headers = {{"Origin", origin}};
        for (std::size_t sent = 0; sent < c.cookie_bytes; sent += 16 * 1024) {
            headers.emplace_back(
                "Cookie", "c=" + std::string(std::min<std::size_t>(16 * 1024, c.cookie_bytes - sent), 'k'));
        }
        auto reply = test::http_request(port_, http::verb::get, "/echo", headers);
        EXPECT_EQ(reply.result(), c.status);
        EXPECT_EQ(reply["cross-origin-resource-policy"], "cross-origin");
        EXPECT_TRUE(reply.body().empty());
        if (c.status == http::status::request_header_fields_too_large) {
            EXPECT_FALSE(reply.keep_alive());
            // The Origin header never arrived whole, so it earns nothing.
            EXPECT_EQ(reply.count("access-control-allow-origin"), 0u);
        } else {
            EXPECT_EQ(reply["access-control-allow-origin"], origin);
        }
    }
}

TEST_F(ServerFixture, StopLetsTheRequestInProgressFinish) {
    auto slow = std::async(std::launch::async,
                           [this] { return test::http_request(port_, http::verb::get, "/slow"); });
    slow_started_.get_future().wait();
    auto quit =
        test::http_request(port_, http::verb::post, "/local/quit", {{"x-tarnevo-local-token", "t0k3n"}});
    EXPECT_EQ(quit.body(), "{\"ok\":true}");
    auto reply = slow.get();
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), "finished");
    EXPECT_TRUE(served_ended(10s));
    EXPECT_THROW(test::http_request(port_, http::verb::get, "/slow"), std::exception);
}

TEST_F(ServerFixture, StopClosesIdleConnectionsAndFiringTwiceIsHarmless) {
    // A first answer shows the server is up and waiting for its stop.
    EXPECT_EQ(test::http_request(port_, http::verb::get, "/echo").result(), http::status::method_not_allowed);
    // An idle keep-alive connection must not hold the stop up.
    asio::io_context client;
    tcp::socket idle(client);
    idle.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    shutdown_->notify_all();
    shutdown_->notify_all();
    EXPECT_TRUE(served_ended(10s));
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the idle connection was left open";
}

}  // namespace
}  // namespace tarnevo
