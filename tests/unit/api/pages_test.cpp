// The page routes: which query strings open a page, what the page holds once
// served, and the icon.

#include "api/pages.hpp"

#include "api/embedded.hpp"
#include "base/version.hpp"
#include "support/async.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

namespace tarnevo::api {
namespace {

using http::status;
using http::verb;

// The letter a at index 10 is the one that a case below replaces with its escape.
constexpr const char* PAGE_TOKEN = "0123456789abcdef0123456789abcdef";

class PageRoutes : public ::testing::Test {
protected:
    // Sends no headers at all, so the query string is the only place a token can come from.
    Response get(const std::string& target) {
        IncomingRequest in;
        in.message.method(verb::get);
        in.message.target(target);
        return test::run_async(router_.handle(in), 1);
    }

    // Declared before the router, whose state is built from this path, and so removed after it.
    test::TempDir dir_;
    Router router_ = build_router(HandlerState{test::make_state(dir_.path()),
                                               std::make_shared<const UiAuth>(UiAuth{PAGE_TOKEN}),
                                               std::make_shared<ShutdownNotify>(), nullptr});
};

// The token is compared after decoding, byte for byte and case by case, and so is its key: "Token"
// does not count.
TEST_F(PageRoutes, OnlyTheExactTokenOpensAPage) {
    const std::string token = PAGE_TOKEN;
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        std::string query;  // after the path
        status code;
        std::string body = {};  // for a refusal
    };
    const std::string refusal = "Open Tarnevo Cafe Client via the desktop app.";
    // Other keys, empty parts and broken escapes elsewhere in the query do no harm. A second token
    // is a 400 even when both are right, since the query is refused before any token is compared.
    // Bytes that are not UTF-8 in front of a good token make it a wrong one, a 403 and not a 400.
    // The %61 stands for the a at index 10, so that token is whole again once decoded.
    const Case cases[] = {
        {"", status::forbidden, refusal},
        {"?", status::forbidden, refusal},
        {"?token=", status::forbidden, refusal},
        {"?token", status::forbidden, refusal},
        {"?token=" + upper, status::forbidden, refusal},
        {"?Token=" + token, status::forbidden, refusal},
        {"?token=" + token + "x", status::forbidden, refusal},
        {"?token=" + token, status::ok},
        {"?a=1&&b&token=" + token + "&c=%zz", status::ok},
        {"?token=" + token.substr(0, 10) + "%61" + token.substr(11), status::ok},  // its a escaped
        {"?to%6Ben=" + token, status::ok},                                         // the key escaped
        {"?token=" + token + "&token=" + token, status::bad_request,
         "Failed to deserialize query string: duplicate field `token`"},
        {"?token=x&token=" + token, status::bad_request,
         "Failed to deserialize query string: duplicate field `token`"},
        {"?token=%ff%fe" + token, status::forbidden, refusal},
        {"?token=" + std::string(100000, 'a'), status::forbidden, refusal},
        {"?token=%", status::forbidden, refusal},
    };
    for (const char* path : {"/boot", "/"}) {
        for (const Case& c : cases) {
            // Cut short because one query is 100000 letters long and would swamp a failure's
            // output.
            SCOPED_TRACE(std::string(path) + c.query.substr(0, 80));
            Response r = get(path + c.query);
            EXPECT_EQ(r.result(), c.code);
            // Pages and refusals alike: nothing of them is kept on disk or sniffed.
            EXPECT_EQ(r[http::field::cache_control], "no-store");
            EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
            if (c.code == status::ok) {
                EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
                // What an opened page contains is left to the next test; here its status and
                // headers are enough.
                continue;
            }
            EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(r.body(), c.body);
        }
    }
}

TEST_F(PageRoutes, ServedPagesHoldTheTokenAndTheVersionAndNoPlaceholder) {
    const Response boot = get(std::string("/boot?token=") + PAGE_TOKEN);
    ASSERT_EQ(boot.result(), status::ok);
    EXPECT_NE(boot.body().find(PAGE_TOKEN), std::string::npos);
    EXPECT_NE(boot.body().find(std::string(CLIENT_VERSION)), std::string::npos);
    EXPECT_EQ(boot.body().find("__LOCAL_TOKEN__"), std::string::npos);
    EXPECT_EQ(boot.body().find("__VERSION__"), std::string::npos);
    // The template itself must hold the placeholder, or its absence from the served page would
    // prove nothing.
    EXPECT_NE(embedded::BOOT_PAGE.find("__VERSION__"), std::string::npos);

    const Response dashboard = get(std::string("/?token=") + PAGE_TOKEN);
    ASSERT_EQ(dashboard.result(), status::ok);
    EXPECT_NE(dashboard.body().find(PAGE_TOKEN), std::string::npos);
    EXPECT_EQ(dashboard.body().find("__LOCAL_TOKEN__"), std::string::npos);
}

TEST_F(PageRoutes, TheIconNeedsNoTokenAndIsAlwaysTheSame) {
    const Response first = get("/favicon.ico");
    // A wrong token is ignored here, where the page routes would answer 403.
    const Response second = get("/favicon.ico?token=wrong");
    ASSERT_EQ(first.result(), status::ok);
    EXPECT_EQ(first[http::field::content_type], "image/x-icon");
    EXPECT_EQ(first.body(), std::string(embedded::FAVICON_ICO));
    EXPECT_EQ(second.body(), first.body());
    // The length is given because the bytes start with a NUL: built from the bare literal, the
    // string would be empty.
    EXPECT_EQ(first.body().substr(0, 4), std::string("\0\0\1\0", 4));  // an ICO header
}

// An escape that is cut short or not hexadecimal stays as written. Bytes that do not form UTF-8
// become U+FFFD, and this is judged after unescaping, since the euro sign is spread over three
// escapes. An escaped plus stays a plus, so the change of plus signs to spaces must not touch what
// an escape produced.
TEST(FormDecodeTest, EscapesPlusSignsAndBrokenText) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a+b", "a b"},          {"%41%62", "Ab"},  {"%4", "%4"},      {"%zz", "%zz"}, {"100%", "100%"},
        {"%e2%82%ac", "\u20ac"}, {"%ff", "\ufffd"}, {"%c3", "\ufffd"}, {"%2B", "+"},   {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnevo::api
