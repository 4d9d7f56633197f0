/*
 * Checks the two decisions behind following an HTTP redirect: what remains of the request after
 * the hop, and whether the hop is permitted at all. The first test lets redirect_request rewrite a
 * request in place, then compares its method, body, headers and URL. The second gives
 * check_secure_hop a previous and a next URL and checks the verdict, then the exact refusal texts.
 * Both build their inputs with parse_url.
 */
#include "net/redirect.hpp"

#include <gtest/gtest.h>

namespace tarnevo::net {
namespace {

// In these rows 301 and 302 turn POST into GET, 302 leaves PUT alone, 303 turns PUT and POST into
// GET but keeps HEAD, and 307 and 308 change nothing. The origin is a separate question, decided
// by scheme, host and port together.
TEST(RedirectTest, MethodBodyAndCredentialsFollowTheBrowsersRule) {
    const HttpHeaders all = {{"Content-Type", "application/json"},
                             {"Authorization", "Bearer t"},
                             {"Cookie", "c=1"},
                             {"X-Desk-Key", "k"},
                             {"X-Other", "o"}};
    // Content-Type describes the body, so it goes whenever the body does, even for the HEAD row
    // whose method stays.
    const HttpHeaders without_content = {all[1], all[2], all[3], all[4]};
    // Authorization and Cookie are dropped on leaving the origin, and so is X-Desk-Key, because
    // the request lists it as a credential.
    const HttpHeaders without_credentials = {all[0], all[4]};
    // A 303 to another host loses both groups at once.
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
        // Built anew for each row, since redirect_request changes it in place.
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

// Code that will run must come over a channel nobody on the way can alter:
// https, or plain http that never leaves this machine, and never a step
// down from https.
TEST(RedirectTest, SecureOnlyRequestsStayOnHttpsOrOnThisMachine) {
    // Plain http passes only for a host that is this machine as a whole: localhost.example.test
    // merely begins with localhost and is refused.
    const struct {
        const char* from;  // empty: the request's first URL
        const char* to;
        bool allowed;
    } cases[] = {
        {"", "https://tarnevo.studio/api/cafe/release", true},
        {"", "http://127.0.0.1:8080/api/cafe/release", true},
        {"", "http://localhost/x", true},
        {"", "http://[::1]:9/x", true},
        {"", "http://tarnevo.studio/api/cafe/release", false},
        {"", "http://localhost.example.test/x", false},
        {"https://tarnevo.studio/a", "https://cdn.tarnevo.studio/b", true},
        {"https://tarnevo.studio/a", "http://tarnevo.studio/b", false},
        // Leaving https is refused even towards this machine.
        {"https://tarnevo.studio/a", "http://127.0.0.1/b", false},
        {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true},
        {"http://127.0.0.1:1/a", "https://tarnevo.studio/b", true},
        {"http://127.0.0.1:1/a", "http://tarnevo.studio/b", false},
    };
    for (const auto& c : cases) {
        const auto to = parse_url(c.to);
        ASSERT_TRUE(to) << c.to;
        const auto from = parse_url(c.from);
        // A null previous URL means there was no earlier hop, so only the target is judged. The
        // pointer refers into `from`, which must outlive the call.
        const Status checked = check_secure_hop(from ? &*from : nullptr, *to);
        EXPECT_EQ(checked.ok(), c.allowed) << c.from << " -> " << c.to;
    }
    const auto insecure = check_secure_hop(nullptr, *parse_url("http://tarnevo.studio/x"));
    ASSERT_FALSE(insecure.ok());
    // The text names port 80 although the URL gives none, so the scheme's default is filled in.
    EXPECT_EQ(insecure.error(), "plain http to tarnevo.studio:80 refused: https is required");
    const auto from = parse_url("https://tarnevo.studio/a");
    // The target alone would be refused as well, but the step down from https is reported first,
    // with the full URL.
    const auto down = check_secure_hop(&*from, *parse_url("http://tarnevo.studio/b"));
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error(), "redirect from https to plain http refused: http://tarnevo.studio/b");
}

}  // namespace
}  // namespace tarnevo::net
