// The three sign-in routes of the local API through its router: the e-mail
// sign-in and the API-key sign-in against a scripted loopback service, and
// session adoption, alone and beside a master session that runs against the
// fake service.

#include "api/sign_in.hpp"
#include "base/notify_wait.hpp"
#include "base/text.hpp"
#include "engine/master_session.hpp"
#include "engine/service.hpp"
#include "engine/supervisor.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"
#include "state/config.hpp"
#include "support/async.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace tarnevo::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using http::status;
using http::verb;
using namespace std::chrono_literals;

constexpr const char* SIGN_IN_UI_TOKEN = "feedfacefeedfacefeedfacefeedface";
constexpr auto SIGN_IN_PATIENCE = 30s;  // sanitizer builds and Wine are slow; a pass costs nothing

// The `error` text of an error reply; empty when the body holds none.
std::string error_of(const Response& r) {
    auto parsed = json::parse(r.body());
    if (!parsed || parsed.value().find("error") == nullptr) return {};
    return parsed.value().find("error")->as_string();
}

// Replaces every `{name}` in `text`.
std::string fill(std::string text, const std::string& name, const std::string& value) {
    const std::string marker = "{" + name + "}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
    return text;
}

// A desk behind its local API, already signed in with an older session and
// with that configuration on disk, so that a refused sign-in can be seen to
// leave the memory, config.json, the log, the engine flag and the master
// session as they were.
class Desk {
public:
    Desk() {
        ClientConfig& config = state->inner.config;
        // Nobody listens there: a status refresh against it fails at once.
        config.api_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
        config.auth_token = "old-session";
        config.auth_mode = "session";
        config.email = "before@cafe.test";
        config.cafe_id = "cafe-before";
        config.desk_id = "DESK-BEFORE";
        state->inner.internet_online = false;
        state->inner.ws_error = "Connection failed: earlier";
        save_config(*state);
        before_ = config;
        saved_ = test::read_file(state->config_path);
        state->wake.async_wait([](boost::system::error_code) {});
    }

    // The client's own time-outs, as every service call meets them.
    void time_out_after(std::chrono::seconds limit) {
        state->http_settings.connect_timeout = limit;
        state->http_settings.request_timeout = limit;
        state->http_client = *net::make_http_client(&state->http_settings);
    }

    Response post(const std::string& target, const std::string& body, const char* token = SIGN_IN_UI_TOKEN) {
        IncomingRequest in;
        in.message.method(verb::post);
        in.message.target(target);
        if (token != nullptr) in.message.set("x-tarnevo-local-token", token);
        in.message.set(http::field::content_type, "application/json");
        in.message.body() = body;
        return test::run_async(router_.handle(in), 1);
    }

    ClientConfig config() const {
        std::lock_guard lock(state->mutex);
        return state->inner.config;
    }
    std::vector<LogEntry> log() const {
        std::lock_guard lock(state->mutex);
        return state->inner.logs.entries();
    }
    bool woke() const { return state->wake.waiter_count() == 0; }

    // Everything a refused sign-in must leave alone.
    void expect_untouched(const std::string& what) const {
        EXPECT_EQ(config(), before_) << what;
        EXPECT_EQ(test::read_file(state->config_path), saved_) << what;
        EXPECT_TRUE(log().empty()) << what << ": " << log().back().msg;
        EXPECT_FALSE(state->engine_enabled) << what;
        EXPECT_FALSE(woke()) << what;
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->inner.internet_online) << what;
        EXPECT_EQ(state->inner.ws_error, "Connection failed: earlier") << what;
    }

    const ClientConfig& before() const { return before_; }

private:
    test::TempDir dir_;
    test::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};

public:
    std::shared_ptr<AppState> state = test::make_state(dir_.path());

private:
    ClientConfig before_;
    std::string saved_;
    Router router_ =
        build_router(HandlerState{state, std::make_shared<const UiAuth>(UiAuth{SIGN_IN_UI_TOKEN}),
                                  std::make_shared<ShutdownNotify>(), nullptr});
};

// How the scripted service answers the login.
using Script = std::function<void(tcp::socket&)>;

Script answer(unsigned code, std::string body) {
    return [code, body](tcp::socket& s) { test::write_raw(s, test::http_answer(code, body)); };
}

// The status and headers, then part of the body, then the connection closes.
Script cut_short(std::string declared_body) {
    return [declared_body](tcp::socket& s) {
        test::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(declared_body.size()) + "\r\nConnection: close\r\n\r\n" +
                               declared_body.substr(0, declared_body.size() / 2));
    };
}

// The status and headers, then nothing until the desk gives up.
Script headers_then_silence() {
    return [](tcp::socket& s) {
        test::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n");
        test::wait_for_client_to_leave(s);
    };
}

// Nothing at all until the desk gives up.
Script silence() {
    return [](tcp::socket& s) { test::wait_for_client_to_leave(s); };
}

// A well-formed answer with a session, one byte beyond what the client keeps
// in memory, written as long as the desk reads it.
Script beyond_memory_limit() {
    return [](tcp::socket& s) {
        const std::string open = R"({"session":")";
        const std::string close = R"("})";
        const std::uint64_t total = net::MAX_IN_MEMORY_BODY + 1;
        test::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(total) + "\r\nConnection: close\r\n\r\n" + open);
        const std::string chunk(1 << 20, 'a');
        boost::system::error_code ec;
        for (std::uint64_t left = total - open.size() - close.size(); left > 0 && !ec;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            asio::write(s, asio::buffer(chunk.data(), n), ec);
            left -= n;
        }
        if (!ec) test::write_raw(s, close);
    };
}

// The JSON reader's own words for a body it refuses.
std::string reader_refusal(const std::string& body) {
    auto parsed = json::parse(body);
    return parsed ? std::string("(accepted)") : parsed.error().reason;
}

// What the HTTP client itself says about sending the login to `url` when it
// meets that answer: its transport failure, or the failure of the body. Sent
// from a strand, as every caller in the client sends: Beast's stream tells a
// time-out from a cancellation only when its timer and its reads do not run
// at once.
std::string client_text(AppState& state, const std::string& url, const std::string& login_body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = login_body;
    auto response = test::run_on_strand(state.http_client->request(std::move(request)));
    if (!response) return response.error();
    return response->body_error.value_or("(none)");
}

struct EmailCase {
    std::string what;
    Script login;                    // the service's answer to POST /api/auth/login
    std::string error;               // {base}: the service's base; {client}: the HTTP client's text
    std::string api_url = "{base}";  // {base}: the service's address
    std::string email = "owner@cafe.test";
    std::string cafe_id = "";
    std::string desk_id = "";
    std::chrono::seconds time_limit{30};  // the client's time-outs
    // After a sign-in:
    std::string session = "";
    std::string account = "";
    std::string cafe = "cafe-before";
    std::string desk = "DESK-BEFORE";
};

TEST(SignIn, EmailSignInFollowsTheServicesAnswer) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_in_object = R"({"session":"s","x":)" + deep + "}";
    const std::string not_utf8 = "{\"session\":\"s\xff\xfe\",\"email\":\"a@b\"}";
    const std::string html = "<html><body>Sign in</body></html>";
    const std::string invalid = "Invalid server response: ";
    const std::vector<EmailCase> cases = {
        {.what = "HTML with 200", .login = answer(200, html), .error = invalid + reader_refusal(html)},
        {.what = "HTML with 401", .login = answer(401, html), .error = invalid + reader_refusal(html)},
        {.what = "empty body", .login = answer(200, ""), .error = invalid + reader_refusal("")},
        {.what = "401 with a reason",
         .login = answer(401, R"({"error":"Wrong e-mail or password","session":"s"})"),
         .error = "HTTP 401: Wrong e-mail or password"},
        {.what = "401 without one", .login = answer(401, "{}"), .error = "HTTP 401: Login failed"},
        {.what = "503 with a reason that is no text",
         .login = answer(503, R"({"error":7})"),
         .error = "HTTP 503: Login failed"},
        {.what = "two-factor account",
         .login = answer(200, R"({"mfa_required":true,"session":"s","email":"a@b"})"),
         .error = engine::two_factor_refusal()},
        {.what = "no session",
         .login = answer(200, R"({"email":"a@b"})"),
         .error = "Missing session token in response"},
        {.what = "numeric session",
         .login = answer(200, R"({"session":42})"),
         .error = "Missing session token in response"},
        {.what = "an array",
         .login = answer(200, R"(["session","s"])"),
         .error = "Missing session token in response"},
        {.what = "a session that would add a header",
         .login = answer(200, R"({"session":"sess\r\nX-Injected: 1","email":"a@b"})"),
         .error = "Invalid server response: session token contains invalid characters"},
        {.what = "a session with a NUL",
         .login = answer(200, R"({"session":"sess\u0000"})"),
         .error = "Invalid server response: session token contains invalid characters"},
        {.what = "a session with a unit separator",
         .login = answer(200, R"({"session":"sess\u001f"})"),
         .error = "Invalid server response: session token contains invalid characters"},
        {.what = "a session with a DEL",
         .login = answer(200, R"({"session":"se\u007fss"})"),
         .error = "Invalid server response: session token contains invalid characters"},
        {.what = "address of blanks",
         .login = answer(200, R"({"session":"s"})"),
         .error = "Cannot reach : invalid URL: ",
         .api_url = " \t "},
        // Outside input at its worst.
        {.what = "not UTF-8", .login = answer(200, not_utf8), .error = invalid + reader_refusal(not_utf8)},
        {.what = "nested too deep", .login = answer(200, deep), .error = invalid + reader_refusal(deep)},
        {.what = "nested too deep inside the answer",
         .login = answer(200, deep_in_object),
         .error = invalid + reader_refusal(deep_in_object)},
        {.what = "cut short",
         .login = cut_short(R"({"session":"sess-cut","email":"owner@cafe.test"})"),
         .error = invalid + "{client}"},
        {.what = "beyond the client's memory limit",
         .login = beyond_memory_limit(),
         .error = invalid + "{client}"},
        {.what = "headers, then silence",
         .login = headers_then_silence(),
         .error = invalid + "{client}",
         .time_limit = 1s},
        {.what = "silence", .login = silence(), .error = "Cannot reach {base}: {client}", .time_limit = 1s},
        // Sign-ins.
        {.what = "mfa_required as text",
         .login = answer(200, R"({"mfa_required":"true","session":"sess-1","email":"Owner@Cafe.test"})"),
         .error = "",
         .session = "sess-1",
         .account = "Owner@Cafe.test"},
        {.what = "blanks and slashes around the address, no e-mail in the answer",
         .login = answer(200, R"({"session":"sess-2","email":null})"),
         .error = "",
         .api_url = "  {base}//  ",
         .email = " \towner@cafe.test  ",
         .cafe_id = "  ",
         .desk_id = " DESK 07 ",
         .session = "sess-2",
         .account = " \towner@cafe.test  ",
         .desk = "DESK07"},
        {.what = "a cafe id of accented letters only",
         .login = answer(200, R"({"session":"sess-3","email":"owner@cafe.test","mfa_required":false})"),
         .error = "",
         .cafe_id = "\u00e9\u00e0\u00fc",
         .desk_id = "desk-9",
         .session = "sess-3",
         .account = "owner@cafe.test",
         .cafe = "my-cafe",
         .desk = "desk-9"},
        {.what = "an empty session",
         .login = answer(200, R"({"session":""})"),
         .error = "",
         .session = "",
         .account = "owner@cafe.test"},
    };
    for (const EmailCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawHttpServer service([&c](const test::RawRequest& r, tcp::socket& s) {
            if (r.request_line().starts_with("POST ")) {
                c.login(s);
            } else {
                test::write_raw(s, test::http_answer(404, ""));  // the status refresh
            }
        });
        Desk desk;
        desk.time_out_after(c.time_limit);
        const std::string base = service.url("");
        const std::string api_url = fill(c.api_url, "base", base);
        json::Object request{{"api_url", json::Value(api_url)},
                             {"email", json::Value(c.email)},
                             {"password", json::Value(" pass word ")},
                             {"cafe_id", json::Value(c.cafe_id)},
                             {"desk_id", json::Value(c.desk_id)}};
        const auto started = std::chrono::steady_clock::now();
        Response r = desk.post("/local/login/email", json::write_compact(json::Value(std::move(request))));
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.time_limit + SIGN_IN_PATIENCE);

        const std::string stored_base = c.api_url.find("{base}") == std::string::npos ? "" : base;
        const std::string wire_body =
            R"({"email":")" + std::string(trim_unicode_ws(c.email)) + R"(","password":" pass word "})";
        const auto received = service.received();
        if (!stored_base.empty()) {
            ASSERT_FALSE(received.empty());
            EXPECT_EQ(received[0].request_line(), "POST /api/auth/login HTTP/1.1");
            EXPECT_EQ(received[0].body, wire_body);
            EXPECT_EQ(received[0].header("content-type"), "application/json");
            EXPECT_EQ(received[0].header("authorization"), "");
        } else {
            EXPECT_TRUE(received.empty());
        }

        if (!c.error.empty()) {
            std::string error = fill(c.error, "base", stored_base);
            if (error.find("{client}") != std::string::npos) {
                error = fill(error, "client",
                             client_text(*desk.state, stored_base + "/api/auth/login", wire_body));
            }
            EXPECT_EQ(r.result(), status::bad_request) << r.body();
            EXPECT_EQ(error_of(r), error);
            desk.expect_untouched(c.what);
            continue;
        }

        ASSERT_EQ(r.result(), status::ok) << r.body();
        EXPECT_TRUE(r.body().starts_with(R"({"ok":true,"state":{)")) << r.body();
        const ClientConfig config = desk.config();
        EXPECT_EQ(config.api_url, base);
        EXPECT_EQ(config.auth_token, c.session);
        EXPECT_EQ(config.auth_mode, "session");
        EXPECT_EQ(config.email, c.account);
        EXPECT_EQ(config.cafe_id, c.cafe);
        EXPECT_EQ(config.desk_id, c.desk);
        auto saved = read_config_file(desk.state->config_path);
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, config);
        const auto log = desk.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, "ok");
        EXPECT_EQ(log[0].msg, "Signed in as " + c.account + ". Connecting desk to tarnevo.studio\u2026");
        EXPECT_TRUE(desk.state->engine_enabled);
        EXPECT_TRUE(desk.woke());
        std::lock_guard lock(desk.state->mutex);
        EXPECT_TRUE(desk.state->inner.internet_online);
        EXPECT_FALSE(desk.state->inner.ws_error);
    }
}

TEST(SignIn, TheTwoFactorRefusalNamesTheKeyPrefix) {
    const std::string refusal = engine::two_factor_refusal();
    EXPECT_EQ(refusal.size(), 107u);
    EXPECT_EQ(refusal,
              "2FA is enabled on this account \u2014 please sign in using an API Key (tarnevo_sk...) from "
              "Studio -> API keys.");
}

// Session adoption takes the token unchecked: nothing goes to the service
// but the status refresh after it.
TEST(SignIn, SessionAdoptionKeepsWhatTheRequestLeavesBlank) {
    test::RawHttpServer service(
        [](const test::RawRequest&, tcp::socket& s) { test::write_raw(s, test::http_answer(404, "")); });
    struct Case {
        std::string body;          // {service}: the service's address
        std::string error;         // empty: adopted
        bool new_address = false;  // else the configured one stays
        std::string email = "";    // after it; empty: the configured one
    };
    for (const Case& c :
         {Case{R"({"api_url":"{service}","session":" \t "})", "Session token is required"},
          Case{R"(["{service}", ""])", "Session token is required"},
          Case{R"({"api_url":"{service}","session":"sess-9\r\nX-Injected: 1"})",
               "Session token contains invalid characters"},
          Case{R"(["{service}","sess-9\r\n"," new@cafe.test "])", "", true, "new@cafe.test"},  // trimmed
          Case{R"(["{service}","sess\u00009"])", "Session token contains invalid characters"},
          Case{R"(["{service}","sess\u000b9"])", "Session token contains invalid characters"},
          Case{R"(["{service}","sess-9\u007f"])", "Session token contains invalid characters"},
          Case{R"({"api_url":" {service}// ","session":" sess-9 "})", "", true},
          Case{R"({"api_url":"  ","session":"sess-9","email":"  "})", ""}, Case{R"(["","sess-9"])", ""},
          Case{R"(["{service}/","sess-9"," new@cafe.test "])", "", true, "new@cafe.test"}}) {
        SCOPED_TRACE(c.body);
        Desk desk;
        Response r = desk.post("/local/session", fill(c.body, "service", service.url("")));
        if (!c.error.empty()) {
            EXPECT_EQ(r.result(), status::bad_request);
            EXPECT_EQ(error_of(r), c.error);
            desk.expect_untouched(c.body);
            continue;
        }
        ASSERT_EQ(r.result(), status::ok) << r.body();
        EXPECT_TRUE(r.body().starts_with(R"({"ok":true,"state":{)")) << r.body();
        const ClientConfig config = desk.config();
        EXPECT_EQ(config.api_url, c.new_address ? service.url("") : desk.before().api_url);
        EXPECT_EQ(config.auth_token, "sess-9");
        EXPECT_EQ(config.auth_mode, "session");
        EXPECT_EQ(config.email, c.email.empty() ? desk.before().email : c.email);
        EXPECT_EQ(config.cafe_id, desk.before().cafe_id);
        EXPECT_EQ(config.desk_id, desk.before().desk_id);
        EXPECT_EQ(read_config_file(desk.state->config_path), config);
        const auto log = desk.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, "ok");
        EXPECT_EQ(log[0].msg, "Unified tarnevo studio session synced. Connecting desk\u2026");
        EXPECT_TRUE(desk.state->engine_enabled);
        EXPECT_TRUE(desk.woke());
        std::lock_guard lock(desk.state->mutex);
        EXPECT_TRUE(desk.state->inner.internet_online);
        EXPECT_FALSE(desk.state->inner.ws_error);
    }
}

// A request of each sign-in route, with `api_url` as the address.
std::vector<std::pair<std::string, std::string>> sign_ins_to(const std::string& api_url) {
    const std::string quoted = json::write_compact(json::Value(api_url));
    return {
        {"/local/session", R"({"api_url":)" + quoted + R"(,"session":"sess-new"})"},
        {"/local/login/key",
         R"({"api_url":)" + quoted + R"(,"api_key":"tarnevo_sk_x","cafe_id":"","desk_id":""})"},
        {"/local/login/email",
         R"({"api_url":)" + quoted + R"(,"email":"a@b","password":"p","cafe_id":"","desk_id":""})"},
    };
}

// The boot page hands the window and the token to the adopted address, and
// every service call is the address with a route appended: each sign-in
// refuses, in the same words and before anything is sent, an address that is
// not a web one or that carries what a base cannot (a query or a fragment,
// behind which the routes would be no paths; user information). Nothing of
// the desk changes.
TEST(SignIn, EverySignInRefusesAnAddressThatIsNotAServiceBase) {
    test::RawHttpServer service(
        [](const test::RawRequest&, tcp::socket& s) { test::write_raw(s, test::http_answer(200, "{}")); });
    const std::string at = service.url("");  // "http://127.0.0.1:{port}"
    const std::string host = at.substr(std::string("http://").size());
    for (const std::string& api_url :
         {std::string("javascript:alert(document.cookie)//x"), std::string(" JavaScript:alert(1) "),
          std::string("data:text/html,<script>alert(1)</script>"), std::string("file:///etc/passwd"),
          std::string("ftp://tarnevo.studio"), std::string("tarnevo.studio"), std::string("http://"),
          std::string("https://:443"), at + "/#", at + "#token", at + "/?x=", "HTTP://" + host + "/#/",
          "http://someone@" + host, "http://someone:secret@" + host + "/"}) {
        SCOPED_TRACE(api_url);
        const std::string base = engine::normalized_service_url(api_url);
        const std::string refusal = "Cannot reach " + base + ": invalid URL: " + base;
        Desk desk;
        for (const auto& [route, body] : sign_ins_to(api_url)) {
            Response r = desk.post(route, body);
            EXPECT_EQ(r.result(), status::bad_request) << route;
            EXPECT_EQ(error_of(r), refusal) << route;
            desk.expect_untouched(route);
        }
    }
    EXPECT_TRUE(service.received().empty());
}

// The master session's address is derived from the lower-case spellings of
// the scheme alone: every sign-in stores the scheme so, however it was given.
TEST(SignIn, EverySignInStoresTheSchemeInLowerCase) {
    test::RawHttpServer service([](const test::RawRequest& r, tcp::socket& s) {
        if (r.request_line().starts_with("POST /api/auth/login ")) {
            test::write_raw(s, test::http_answer(200, R"({"session":"sess-new","email":"a@b"})"));
        } else if (r.request_line().starts_with("GET /v1/credits/balance ")) {
            test::write_raw(s, test::http_answer(200, "{}"));
        } else {
            test::write_raw(s, test::http_answer(404, ""));  // the status refresh
        }
    });
    const std::string at = service.url("");
    for (const auto& [route, body] : sign_ins_to("HTTP" + at.substr(4) + "/")) {
        SCOPED_TRACE(route);
        Desk desk;
        Response r = desk.post(route, body);
        ASSERT_EQ(r.result(), status::ok) << r.body();
        EXPECT_EQ(desk.config().api_url, at);
        EXPECT_EQ(read_config_file(desk.state->config_path)->api_url, at);
        EXPECT_EQ(engine::master_url_from(desk.config().api_url), "ws" + at.substr(4) + "/ws/master");
    }
}

// The body is decoded before the token is looked at, on every sign-in route.
TEST(SignIn, BodiesAreDecodedBeforeTheTokenIsChecked) {
    const std::string key_login =
        R"({"api_url":"http://127.0.0.1:9","api_key":"k","cafe_id":"","desk_id":""})";
    const std::string email_login =
        R"({"api_url":"http://127.0.0.1:9","email":"a@b","password":"p","cafe_id":"","desk_id":""})";
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string fit = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string target;
        std::string body;
        const char* token;
        status code;
        std::string reply;
    };
    for (const Case& c : {
             Case{"/local/login/key", "api_key=k", "wrong", status::bad_request,
                  parse + "expected value at line 1 column 1"},
             Case{"/local/login/email", "{\"email\":", "wrong", status::bad_request,
                  parse + "EOF while parsing a value at line 1 column 9"},
             Case{"/local/session", "session", "wrong", status::bad_request,
                  parse + "expected value at line 1 column 1"},
             Case{"/local/session", R"({"api_url":"","session":"s","email":null})", SIGN_IN_UI_TOKEN,
                  status::unprocessable_entity,
                  fit + "invalid type: null, expected a string at line 1 column 37"},
             Case{
                 "/local/session", R"(["s"])", SIGN_IN_UI_TOKEN, status::unprocessable_entity,
                 fit + "invalid length 1, expected struct SessionSyncReq with 2 elements at line 1 column 1"},
             Case{"/local/login/email", R"({"api_url":"x","email":"a@b","password":"p","cafe_id":""})",
                  SIGN_IN_UI_TOKEN, status::unprocessable_entity,
                  fit + "missing field `desk_id` at line 1 column 1"},
             Case{"/local/login/key", key_login, "wrong", status::forbidden,
                  R"({"error":"invalid local UI token"})"},
             Case{"/local/login/email", email_login, nullptr, status::forbidden,
                  R"({"error":"invalid local UI token"})"},
             Case{"/local/session", R"({"api_url":"","session":"s"})", "", status::forbidden,
                  R"({"error":"invalid local UI token"})"},
         }) {
        SCOPED_TRACE(c.target + " " + c.body);
        Desk desk;
        Response r = desk.post(c.target, c.body, c.token);
        EXPECT_EQ(r.result(), c.code);
        EXPECT_EQ(r.body(), c.reply);
        desk.expect_untouched(c.target);
    }
}

TEST(SignIn, AGoodKeySignsInAndAnswersWithTheState) {
    test::RawHttpServer service([](const test::RawRequest& r, tcp::socket& s) {
        const bool good = r.header("authorization") == "Bearer tarnevo_sk_good";
        test::write_raw(s, test::http_answer(good ? 200 : 401, "{}"));
    });
    const auto body = [&service](const std::string& key) {
        return R"({"api_url":")" + service.url("") + R"(","api_key":")" + key +
               R"(","cafe_id":"cafe-9","desk_id":""})";
    };
    {
        Desk desk;
        Response r = desk.post("/local/login/key", body("tarnevo_sk_bad"));
        EXPECT_EQ(r.result(), status::bad_request);
        EXPECT_EQ(r.body(), R"x({"error":"API key rejected by server (HTTP 401)"})x");
        Response blank = desk.post("/local/login/key", body("  "));
        EXPECT_EQ(blank.result(), status::bad_request);
        EXPECT_EQ(blank.body(), R"({"error":"API key is required"})");
        // Keys that would end their header line early, as JSON text.
        for (const char* key :
             {R"(tarnevo_sk_good\r\nX-Injected: 1)", R"(tarnevo_sk\ngood)", R"(tarnevo_sk\rgood)",
              R"(tarnevo_sk_good\u0000)", R"(tarnevo_sk\u000bgood)", R"(tarnevo_sk\u000cgood)",
              R"(tarnevo_sk_good\u001f)", R"(tarnevo_sk_go\u007fod)"}) {
            Response broken = desk.post("/local/login/key", body(key));
            EXPECT_EQ(broken.result(), status::bad_request) << key;
            EXPECT_EQ(broken.body(), R"({"error":"API key contains invalid characters"})") << key;
        }
        desk.expect_untouched("refused keys");
        EXPECT_EQ(service.received().size(), 1u);
    }
    Desk desk;
    Response r = desk.post("/local/login/key", body("tarnevo_sk_good"));
    ASSERT_EQ(r.result(), status::ok) << r.body();
    EXPECT_TRUE(r.body().starts_with(R"({"ok":true,"state":{)")) << r.body();
    EXPECT_NE(r.body().find(R"("signed_in":true)"), std::string::npos);
    EXPECT_NE(r.body().find(R"("cafe_id":"cafe-9")"), std::string::npos);
    EXPECT_EQ(desk.config().auth_mode, "api_key");
    EXPECT_TRUE(desk.state->engine_enabled);
    EXPECT_TRUE(desk.woke());
}

// Session adoption beside a master session that runs against the fake
// service: the web application may adopt the session as often as it likes,
// and only a session not yet in force makes the desk reconnect.
class AdoptionBesideAMaster : public ::testing::Test {
protected:
    AdoptionBesideAMaster() {
        ClientConfig& config = state->inner.config;
        config.api_url = service.base_url();
        config.auth_token = "sess-1";
        config.auth_mode = "session";
        config.email = "before@cafe.test";
        state->engine_enabled = true;
        // A café status without an e-mail address: the refresh after each
        // hello leaves the configured one alone.
        service.cafe_status(std::nullopt);
        hooks = engine::production_hooks(engine::RunnerContext{&pool, dir.path()}, state->http_settings);
        // A player at the desk from the hello on: no state change to report, so nothing to log.
        hooks.hello_idle_secs = [] { return std::uint64_t{0}; };
        // A session that waits after a failed attempt comes back only when woken.
        hooks.timings.wait_or_wake = 1h;
        hooks.timings.after_session = 100ms;
        // Nothing but the master's messages and a wake moves a connected
        // session, so once it waits for them a wake cannot fall between its
        // waits.
        hooks.timings.tick = 1h;
        hooks.timings.heartbeat = 1h;
        hooks.run_render = [](AppState&, const json::Value&) -> asio::awaitable<std::string> {
            co_return R"({"t":"render_fail","task_id":"sentinel","reason":"scene_download_failed"})";
        };
    }

    ~AdoptionBesideAMaster() override {
        io.stop();
        for (auto& t : threads) t.join();
        // A session waiting on the wake notification is held by the state it
        // holds; firing it hands the wait to the stopped context, which frees it.
        state->wake.notify_all();
    }

    void start() {
        asio::co_spawn(asio::make_strand(io), engine::run_master_session(state, hooks), asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    Response adopt(const std::string& body) {
        IncomingRequest in;
        in.message.method(verb::post);
        in.message.target("/local/session");
        in.message.set("x-tarnevo-local-token", SIGN_IN_UI_TOKEN);
        in.message.set(http::field::content_type, "application/json");
        in.message.body() = body;
        return test::run_async(router.handle(in), 1);
    }

    WsState ws_state() const {
        std::lock_guard lock(state->mutex);
        return state->inner.ws_state;
    }
    std::vector<LogEntry> log() const {
        std::lock_guard lock(state->mutex);
        return state->inner.logs.entries();
    }
    std::size_t logs_with(std::string_view text) const {
        std::size_t n = 0;
        for (const LogEntry& e : log()) n += e.msg.find(text) != std::string::npos;
        return n;
    }
    // The `key` of every hello the master received, in order.
    std::vector<std::string> hello_keys() {
        std::vector<std::string> keys;
        for (const std::string& hello : test::messages_of_type(service.master().record(), "master_hello")) {
            keys.push_back(test::string_member(hello, "key"));
        }
        return keys;
    }
    bool hellos_arrived(std::size_t n) {
        return service.master().wait_until(
            [n](const test::MasterRecord& r) {
                return test::messages_of_type(r, "master_hello").size() >= n;
            },
            SIGN_IN_PATIENCE);
    }
    // Connected, done logging about it and with the status refresh after the
    // hello, and waiting for the master's messages and the wake.
    bool connected(std::size_t times) {
        return test::wait_until(
            [&] {
                return ws_state() == WsState::connected && logs_with("Connected to ") == times &&
                       state->wake.waiter_count() > 0;
            },
            SIGN_IN_PATIENCE);
    }

    test::FakeService service;
    test::TempDir dir;
    test::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    std::shared_ptr<AppState> state = test::make_state(dir.path());
    Router router = build_router(HandlerState{state, std::make_shared<const UiAuth>(UiAuth{SIGN_IN_UI_TOKEN}),
                                              std::make_shared<ShutdownNotify>(), nullptr});
    asio::thread_pool pool{1};
    engine::MasterHooks hooks;
    asio::io_context io;
    std::vector<std::thread> threads;
};

TEST_F(AdoptionBesideAMaster, OnlyASessionNotInForceReconnects) {
    auto& master = service.master();
    master.refuse_upgrades(503);
    start();
    // The desk holds the session's token but could not connect, and waits.
    ASSERT_TRUE(test::wait_until(
        [&] { return ws_state() == WsState::error && state->wake.waiter_count() > 0; }, SIGN_IN_PATIENCE));
    master.refuse_upgrades(std::nullopt);
    save_config(*state);
    const std::string unconnected = test::read_file(state->config_path);

    // The same token on a desk that is not connected takes the whole way.
    Response r = adopt(R"({"api_url":"","session":"sess-1","email":"first@cafe.test"})");
    ASSERT_EQ(r.result(), status::ok) << r.body();
    EXPECT_NE(test::read_file(state->config_path), unconnected);
    EXPECT_EQ(read_config_file(state->config_path)->email, "first@cafe.test");
    EXPECT_EQ(logs_with("Unified tarnevo studio session synced. Connecting desk\u2026"), 1u);
    ASSERT_TRUE(hellos_arrived(1));
    EXPECT_EQ(hello_keys(), std::vector<std::string>{"sess-1"});
    ASSERT_TRUE(connected(1));

    // The same token again, now in force and connected: quiet.
    const std::string saved = test::read_file(state->config_path);
    const std::vector<LogEntry> logged = log();
    r = adopt(R"({"api_url":"","session":" sess-1 ","email":"quiet@cafe.test"})");
    ASSERT_EQ(r.result(), status::ok) << r.body();
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->inner.config.email, "quiet@cafe.test");  // in memory only
    }
    EXPECT_EQ(test::read_file(state->config_path), saved);
    // A task answered on the same connection after the adoption: a wake would
    // have closed that connection before the task could be answered on it.
    master.send_text(R"({"t":"render_task","task_id":"sentinel"})");
    ASSERT_TRUE(master.wait_until(
        [](const test::MasterRecord& rec) { return !test::messages_of_type(rec, "render_fail").empty(); },
        SIGN_IN_PATIENCE));
    EXPECT_EQ(master.record().connections, 1u);
    EXPECT_EQ(hello_keys(), std::vector<std::string>{"sess-1"});
    EXPECT_EQ(log(), logged);
    EXPECT_EQ(test::read_file(state->config_path), saved);
    ASSERT_TRUE(connected(1));

    // A new token: saved with the address adopted quietly, and the desk
    // reconnects with it.
    r = adopt(R"(["","sess-2"])");
    ASSERT_EQ(r.result(), status::ok) << r.body();
    auto stored = read_config_file(state->config_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->auth_token, "sess-2");
    EXPECT_EQ(stored->email, "quiet@cafe.test");
    EXPECT_EQ(logs_with("Unified tarnevo studio session synced. Connecting desk\u2026"), 2u);
    ASSERT_TRUE(hellos_arrived(2));
    EXPECT_EQ(hello_keys(), (std::vector<std::string>{"sess-1", "sess-2"}));
    EXPECT_TRUE(connected(2));
}

}  // namespace
}  // namespace tarnevo::api
