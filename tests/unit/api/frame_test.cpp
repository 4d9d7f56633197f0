/*
 * Puts requests straight into the local API's router, without a socket, and checks the status,
 * headers and body of what comes back. The fixture holds the same state and shutdown notifier as
 * the router, so a test sees what a request really did from the log and from the number of
 * shutdown waiters, not just from the reply. The case tables run against a single fixture, so
 * state carries over from one case to the next and effects are measured as differences. The check
 * of the content type is also called directly, apart from the router.
 */
#include "api/frame.hpp"

#include "api/control.hpp"
#include "base/notify_wait.hpp"

#include "support/async.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnevo::api {
namespace {

using http::status;
using http::verb;

// The letters matter: one case sends the same digits with A to F in capitals and must be refused.
constexpr const char* UI_TOKEN = "0123456789abcdef0123456789abcdef";

// The local API's own router over a test state.
struct Fixture {
    // Declared first because the state is built from its path. Members are destroyed in reverse
    // order, so the directory outlives the state and the router.
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::make_state(dir.path());
    // Kept here as well as in the router, so that a test can register a waiter and see whether a
    // request fired it.
    std::shared_ptr<ShutdownNotify> shutdown = std::make_shared<ShutdownNotify>();
    Router router = build_router(
        HandlerState{state, std::make_shared<const UiAuth>(UiAuth{UI_TOKEN}), shutdown, nullptr});

    // How often the toggle route got as far as its action.
    std::size_t toggles() const {
        // Held until the count is done, since the log belongs to the state the router also works
        // on.
        std::lock_guard lock(state->mutex);
        const auto logs = state->inner.logs.entries();
        return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [](const LogEntry& e) {
            return e.msg.starts_with("Compute engine ");
        }));
    }

    // The request is built in memory. How the reading of its body ended is passed in separately,
    // so a body over the limit or a broken read can be played with an empty string.
    Response send(verb method, std::string target, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  net::BodyRead body_read = net::BodyRead::complete) {
        IncomingRequest in;
        in.message.method(method);
        in.message.target(target);
        // Beast's insert adds a field even when the name is already there, where set would replace
        // it, so a case can send a header twice.
        for (auto& [k, v] : headers) in.message.insert(k, v);
        in.message.body() = std::move(body);
        in.body_read = body_read;
        // The request is a local that the coroutine reads from, so it has to run to its end before
        // this function returns.
        return test::run_async(router.handle(in), 1);
    }
};

const std::pair<std::string, std::string> JSON_TYPE{"Content-Type", "application/json"};
const std::pair<std::string, std::string> GOOD_TOKEN{"x-tarnevo-local-token", UI_TOKEN};

// The table also pins the order of the checks. Most refusals of the toggle route carry no token
// and still expect 413, 415, 400 or 422, so the body is judged before the token. A 403 from that
// route takes a body that decodes, as in "no token".
TEST(LocalFrameTest, RefusalMatrix) {
    struct Case {
        const char* name;
        verb method;
        const char* target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        net::BodyRead body_read;
        status expected;
        // A prefix, so that a case need not spell out the parser's own words or the whole state.
        // An empty one matches any body, which is why the loop checks the 404 and 405 bodies
        // separately.
        std::string expected_body_prefix;
    };
    // A repeated key is refused only when it names a field: a second "x" passes, a second
    // "enabled" does not. Its error names column 17 because {"enabled":true, takes 16 characters
    // and the second key's quote comes next. An array is read by position, so [false] is a valid
    // body.
    const std::vector<Case> cases = {
        {"unknown path", verb::get, "/nope", "", {}, net::BodyRead::complete, status::not_found, ""},
        {"unknown below /local/",
         verb::get,
         "/local/nope/deeper",
         "",
         {},
         net::BodyRead::complete,
         status::method_not_allowed,
         ""},
        {"wrong method",
         verb::get,
         "/local/quit",
         "",
         {},
         net::BodyRead::complete,
         status::method_not_allowed,
         ""},
        {"text/plain body",
         verb::post,
         "/local/toggle",
         "{\"enabled\":true}",
         {{"Content-Type", "text/plain"}},
         net::BodyRead::complete,
         status::unsupported_media_type,
         "Expected request with `Content-Type: application/json`"},
        {"no content type",
         verb::post,
         "/local/toggle",
         "{\"enabled\":true}",
         {},
         net::BodyRead::complete,
         status::unsupported_media_type,
         "Expected request with"},
        {"too large",
         verb::post,
         "/local/toggle",
         "",
         {JSON_TYPE},
         net::BodyRead::too_large,
         status::payload_too_large,
         "Failed to buffer the request body: length limit exceeded"},
        {"body read failed",
         verb::post,
         "/local/toggle",
         "",
         {JSON_TYPE},
         net::BodyRead::failed,
         status::bad_request,
         "Failed to buffer the request body: "},
        {"lone brace",
         verb::post,
         "/local/toggle",
         "{",
         {JSON_TYPE},
         net::BodyRead::complete,
         status::bad_request,
         "Failed to parse the request body as JSON: "},
        {"empty body",
         verb::post,
         "/local/toggle",
         "",
         {JSON_TYPE},
         net::BodyRead::complete,
         status::bad_request,
         "Failed to parse the request body as JSON: "},
        {"missing field",
         verb::post,
         "/local/toggle",
         "{}",
         {JSON_TYPE},
         net::BodyRead::complete,
         status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: "},
        {"wrong type",
         verb::post,
         "/local/toggle",
         "{\"enabled\":1}",
         {JSON_TYPE},
         net::BodyRead::complete,
         status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: "},
        {"no token",
         verb::post,
         "/local/toggle",
         "{\"enabled\":true}",
         {JSON_TYPE},
         net::BodyRead::complete,
         status::forbidden,
         "{\"error\":\"invalid local UI token\"}"},
        {"token in other case",
         verb::post,
         "/local/quit",
         "",
         {{"x-tarnevo-local-token", "0123456789ABCDEF0123456789ABCDEF"}},
         net::BodyRead::complete,
         status::forbidden,
         "{\"error\""},
        {"token one byte short",
         verb::post,
         "/local/quit",
         "",
         {{"x-tarnevo-local-token", "0123456789abcdef0123456789abcde"}},
         net::BodyRead::complete,
         status::forbidden,
         "{\"error\""},
        {"empty token",
         verb::post,
         "/local/quit",
         "",
         {{"x-tarnevo-local-token", ""}},
         net::BodyRead::complete,
         status::forbidden,
         "{\"error\""},
        {"repeated unknown key",
         verb::post,
         "/local/toggle",
         R"({"enabled":true,"x":1,"x":{"a":1,"a":2}})",
         {JSON_TYPE, GOOD_TOKEN},
         net::BodyRead::complete,
         status::ok,
         "{\"ok\":true,\"state\":{"},
        {"repeated field",
         verb::post,
         "/local/toggle",
         R"({"enabled":true,"enabled":false})",
         {JSON_TYPE},
         net::BodyRead::complete,
         status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: duplicate field `enabled` at line 1 "
         "column 17"},
        {"array form",
         verb::post,
         "/local/toggle",
         "[false]",
         {JSON_TYPE, GOOD_TOKEN},
         net::BodyRead::complete,
         status::ok,
         "{\"ok\":true,\"state\":{"},
        {"json suffix and charset",
         verb::post,
         "/local/toggle",
         "{\"enabled\":true}",
         {{"Content-Type", "Application/Problem+JSON; charset=utf-8"}, GOOD_TOKEN},
         net::BodyRead::complete,
         status::ok,
         "{\"ok\":true,\"state\":{"},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier accepted cases have left their log entries in the shared state, so only the
        // growth over this one request counts.
        const std::size_t toggles_before = f.toggles();
        Response r = f.send(c.method, c.target, c.body, c.headers, c.body_read);
        EXPECT_EQ(r.result(), c.expected);
        EXPECT_TRUE(r.body().starts_with(c.expected_body_prefix)) << r.body();
        EXPECT_EQ(r["cross-origin-resource-policy"], "cross-origin");
        if (c.expected == status::not_found || c.expected == status::method_not_allowed) {
            EXPECT_TRUE(r.body().empty());
        }
        // Every accepted case is a toggle.
        EXPECT_EQ(f.toggles() - toggles_before, c.expected == status::ok ? 1u : 0u);
    }
}

// A body that cannot be decoded is answered in plain text, a missing token in JSON. A client has
// to look at the type before parsing a refusal.
TEST(LocalFrameTest, ContentTypesOfReplies) {
    Fixture f;
    EXPECT_EQ(f.send(verb::post, "/local/toggle", "{", {JSON_TYPE})[http::field::content_type],
              "text/plain; charset=utf-8");
    EXPECT_EQ(f.send(verb::post, "/local/quit")[http::field::content_type], "application/json");
}

TEST(LocalFrameTest, OriginPolicy) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        bool allowed;
    };
    // Scheme and host are compared exactly, capitals included. A colon suffix is accepted on the
    // two plain http loopback hosts but not on the public ones, and it need not be a number: an
    // empty port and "abc" pass, a control byte does not.
    const std::vector<Case> cases = {
        {"http://127.0.0.1", true},
        {"http://localhost", true},
        {"https://tarnevo.studio", true},
        {"https://www.tarnevo.studio", true},
        {"http://127.0.0.1:5173", true},
        {"http://127.0.0.1:", true},
        {"http://localhost:abc", true},
        {"https://127.0.0.1", false},
        {"http://127.0.0.1.evil.com", false},
        {"http://127.0.0.1x", false},
        {"null", false},
        {"HTTP://LOCALHOST", false},
        {"https://tarnevo.studio:8443", false},
        {"", false},
        {"http://localhost:\x01", false},
        {nullptr, false},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(none)");
        for (verb method : {verb::options, verb::post}) {
            std::vector<std::pair<std::string, std::string>> headers;
            // An empty origin is still sent as a header with no value, a different case from
            // nullptr, which must not reach the std::string constructor.
            if (c.origin) headers.emplace_back("Origin", c.origin);
            // The POST has neither a content type nor a token, so it is refused. Its headers are
            // what matters here: a refusal carries the same origin headers as a preflight.
            Response r = f.send(method, "/local/toggle", "", headers);
            if (method == verb::options) {
                EXPECT_EQ(r.result(), status::no_content);
                EXPECT_TRUE(r.body().empty());
            }
            EXPECT_EQ(r["cross-origin-resource-policy"], "cross-origin");
            if (c.allowed) {
                EXPECT_EQ(r["access-control-allow-origin"], c.origin);
                EXPECT_EQ(r["access-control-allow-methods"], "GET, POST, OPTIONS");
                EXPECT_EQ(r["access-control-allow-headers"], "Content-Type, x-tarnevo-local-token");
                EXPECT_EQ(r["access-control-allow-private-network"], "true");
                // The allowed origin is echoed rather than given as a wildcard, so the reply
                // differs by origin and a cache has to be told so.
                EXPECT_EQ(r["vary"], "Origin");
            } else {
                // Counted, because indexing a missing field gives an empty string, just as an
                // empty header would.
                EXPECT_EQ(r.count("access-control-allow-origin"), 0u);
                EXPECT_EQ(r.count("access-control-allow-methods"), 0u);
                EXPECT_EQ(r.count("vary"), 0u);
            }
        }
    }
    EXPECT_EQ(f.toggles(), 0u);
}

// A preflight is answered whether or not the path has a route: a GET below an unknown path is
// refused, an OPTIONS there gets 204.
TEST(LocalFrameTest, PreflightAnswersEveryPath) {
    Fixture f;
    for (const char* path : {"/nowhere", "/boot", "/local/a/b/c", "/local/quit", "/"}) {
        SCOPED_TRACE(path);
        Response r = f.send(verb::options, path, "", {{"Origin", "http://localhost:3000"}});
        EXPECT_EQ(r.result(), status::no_content);
        EXPECT_EQ(r["access-control-allow-origin"], "http://localhost:3000");
    }
}

TEST(LocalFrameTest, QuitFiresShutdownOnlyWithToken) {
    Fixture f;
    // The handler does nothing. It is there to be counted: one waiter while shutdown has not
    // fired, none once it has.
    f.shutdown->async_wait([](boost::system::error_code) {});
    EXPECT_EQ(f.send(verb::post, "/local/quit").result(), status::forbidden);
    EXPECT_EQ(f.shutdown->waiter_count(), 1u);
    // The query string takes no part in matching the route.
    Response ok =
        f.send(verb::post, "/local/quit?ignored=1", "", {GOOD_TOKEN, {"Origin", "http://127.0.0.1:9"}});
    EXPECT_EQ(ok.result(), status::ok);
    EXPECT_EQ(ok.body(), "{\"ok\":true}");
    EXPECT_EQ(ok["access-control-allow-origin"], "http://127.0.0.1:9");
    EXPECT_EQ(f.shutdown->waiter_count(), 0u);
}

// The type must be application and the subtype json or something ending in +json, in any case,
// even with nothing before the plus. Parameters have to be well formed: "; charset" without a
// value spoils an otherwise good type.
TEST(LocalFrameTest, JsonContentTypes) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"APPLICATION/JSON", true},
        {"application/vnd.api+json", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/+json", true},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json-patch", false},
        {"application", false},
        {"application/json; charset", false},
        {"", false},
        {"application/json\x7f", false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(is_json_content_type(value), expected) << value;
    }
}

}  // namespace
}  // namespace tarnevo::api
