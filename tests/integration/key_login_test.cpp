// POST /local/login/key through the local API's router against a scripted
// loopback service.

#include "api/sign_in.hpp"
#include "support/async.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

namespace tarnevo::api {
namespace {

using boost::asio::ip::tcp;
using http::status;
using http::verb;

constexpr const char* TOKEN = "feedfacefeedfacefeedfacefeedface";

class KeyLogin : public ::testing::Test {
protected:
    Response send(const std::string& body, const char* token = TOKEN) {
        IncomingRequest in;
        in.message.method(verb::post);
        in.message.target("/local/login/key");
        if (token != nullptr) in.message.set("x-tarnevo-local-token", token);
        in.message.set(http::field::content_type, "application/json");
        in.message.body() = body;
        return test::run_async(router_.handle(in), 1);
    }

    std::string body(const std::string& key) const {
        return R"({"api_url":")" + service_.url("") + R"(","api_key":")" + key +
               R"(","cafe_id":"cafe-9","desk_id":""})";
    }

    test::RawHttpServer service_{[](const test::RawRequest& r, tcp::socket& s) {
        const bool good = r.header("authorization") == "Bearer tarnevo_sk_good";
        test::write_raw(s, test::http_answer(good ? 200 : 401, "{}"));
    }};
    test::TempDir dir_;
    test::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
    std::shared_ptr<AppState> state_ = test::make_state(dir_.path());
    Router router_ = build_router(
        HandlerState{state_, std::make_shared<const UiAuth>(UiAuth{TOKEN}), std::make_shared<Notify>(), nullptr});
};

TEST_F(KeyLogin, AGoodKeySignsInAndAnswersWithTheState) {
    Response r = send(body("tarnevo_sk_good"));
    ASSERT_EQ(r.result(), status::ok) << r.body();
    EXPECT_TRUE(r.body().starts_with(R"({"ok":true,"state":{)")) << r.body();
    EXPECT_NE(r.body().find(R"("signed_in":true)"), std::string::npos);
    EXPECT_NE(r.body().find(R"("cafe_id":"cafe-9")"), std::string::npos);
    EXPECT_TRUE(state_->engine_enabled);
}

TEST_F(KeyLogin, RefusalsComeWithTheirReasons) {
    struct Case {
        std::string body;
        const char* token;
        status code;
        std::string reply;
    };
    for (const Case& c : {Case{body("tarnevo_sk_bad"), TOKEN, status::bad_request,
                               R"x({"error":"API key rejected by server (HTTP 401)"})x"},
                          Case{body("  "), TOKEN, status::bad_request, R"({"error":"API key is required"})"},
                          Case{body("tarnevo_sk_good"), "wrong", status::forbidden,
                               R"({"error":"invalid local UI token"})"}}) {
        Response r = send(c.body, c.token);
        EXPECT_EQ(r.result(), c.code) << c.body;
        EXPECT_EQ(r.body(), c.reply);
    }
    // A record without every member never reaches the sign-in.
    EXPECT_EQ(send(R"({"api_url":"x","api_key":"k","cafe_id":"c"})").result(), status::unprocessable_entity);
    EXPECT_FALSE(state_->engine_enabled);
    EXPECT_EQ(service_.received().size(), 1u);
}

}  // namespace
}  // namespace tarnevo::api
