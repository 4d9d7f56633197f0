#include "net/redirect.hpp"

#include <gtest/gtest.h>

namespace tarnevo::net {
namespace {

TEST(RedirectTest, MethodBodyAndCredentialsFollowTheBrowsersRule) {
    const HttpHeaders all = {{"Content-Type", "application/json"},
                             {"Authorization", "Bearer t"},
                             {"Cookie", "c=1"},
                             {"X-Desk-Key", "k"},
                             {"X-Other", "o"}};
    const HttpHeaders without_content = {all[1], all[2], all[3], all[4]};
    const HttpHeaders without_credentials = {all[0], all[4]};
    const HttpHeaders only_other = {all[4]};
    const struct {
        unsigned status;
        std::string method;
        const char* to;
        std::string method_after;
        bool body_kept;
        HttpHeaders headers_after;
    } cases[] = {
        {301, "POST", "http://a.test/next", "GET", false, without_content},
        {302, "POST", "http://a.test/next", "GET", false, without_content},
        {302, "PUT", "http://a.test/next", "PUT", true, all},
        {303, "PUT", "http://a.test/next", "GET", false, without_content},
        {303, "HEAD", "http://a.test/next", "HEAD", false, without_content},
        {307, "POST", "http://a.test/next", "POST", true, all},
        {308, "POST", "http://a.test/next", "POST", true, all},
        // Another port, scheme or host is another origin.
        {307, "POST", "http://a.test:81/next", "POST", true, without_credentials},
        {307, "POST", "https://a.test/next", "POST", true, without_credentials},
        {303, "POST", "http://b.test/next", "GET", false, only_other},
    };
    const auto from = parse_url("http://a.test/start");
    ASSERT_TRUE(from);
    for (const auto& c : cases) {
        const auto to = parse_url(c.to);
        ASSERT_TRUE(to) << c.to;
        HttpRequest request{c.method, "http://a.test/start", all, "body", {}};
        request.credential_headers = {"x-desk-key"};  // names compare without case
        redirect_request(request, c.status, *from, *to);
        const std::string label = std::to_string(c.status) + " " + c.method + " to " + c.to;
        EXPECT_EQ(request.method, c.method_after) << label;
        EXPECT_EQ(request.body, c.body_kept ? "body" : "") << label;
        EXPECT_EQ(request.headers, c.headers_after) << label;
        EXPECT_EQ(request.url, c.to) << label;
    }
}

}  // namespace
}  // namespace tarnevo::net
