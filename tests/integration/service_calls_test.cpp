// The desk's HTTP calls to the service against a scripted loopback service.

#include "engine/service.hpp"
#include "json/parse.hpp"
#include "state/config.hpp"
#include "support/async.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnevo::engine {
namespace {

using boost::asio::ip::tcp;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;

struct Answer {
    unsigned status;
    std::string body;
};

// Answers by the request's path; unknown paths get 404.
class FakeService {
public:
    // The handler captures this and looks routes up in the member map, so the object has to stay
    // where it was built for as long as the server runs.
    explicit FakeService(std::map<std::string, Answer> routes)
        : routes_(std::move(routes)), server_([this](const RawRequest& r, tcp::socket& s) {
              const std::string line = r.request_line();
              // Takes the text between the first and last space of the request line. For "GET
              // /api/health HTTP/1.1" the spaces are at 3 and 15, so substr(4, 11) gives
              // "/api/health". A query string would count as part of the key.
              const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
              auto it = routes_.find(path);
              const Answer answer = it == routes_.end() ? Answer{404, ""} : it->second;
              test::write_raw(s, http_answer(answer.status, answer.body));
          }) {}

    std::string base() const { return server_.url(""); }
    std::vector<RawRequest> received() const { return server_.received(); }

private:
    // Declared before the server so that the map exists before a handler can read it and is
    // destroyed only after the server is gone.
    std::map<std::string, Answer> routes_;
    RawHttpServer server_;
};

TEST(ServiceCalls, HealthCheckRecordsReachabilityAndItsCause) {
    struct Case {
        unsigned status;
        bool online;
        std::optional<std::string> error;
    };
    // Only the 204 row counts as online and has no error. The other rows pin the text built from
    // the status: a standard code brings its reason phrase, while 470, 444 and 599 have none and
    // get the placeholder in angle brackets.
    for (const Case& c :
         {Case{204, true, std::nullopt}, Case{404, false, "Server returned HTTP 404 Not Found"},
          Case{503, false, "Server returned HTTP 503 Service Unavailable"},
          Case{425, false, "Server returned HTTP 425 Too Early"},
          Case{470, false, "Server returned HTTP 470 <unknown status code>"},
          Case{444, false, "Server returned HTTP 444 <unknown status code>"},
          Case{599, false, "Server returned HTTP 599 <unknown status code>"}}) {
        FakeService service({{"/api/health", {c.status, ""}}});
        test::TempDir dir;
        auto state = test::make_state(dir.path());
        // The extra slashes must be dropped before the path is appended. Otherwise the request
        // line checked below would not be "GET /api/health" and the 204 row would meet the fake's
        // 404.
        state->inner.config.api_url = service.base() + "///";

        EXPECT_EQ(test::run_async(check_internet(*state)), c.online) << c.status;
        EXPECT_EQ(state->inner.internet_online, c.online);
        EXPECT_EQ(state->inner.internet_error, c.error) << c.status;
        EXPECT_EQ(state->inner.internet_latency_ms.has_value(), c.online);
        // Exactly one request means that a failing status is not retried. The assertion also stops
        // the test before the first element of an empty list is read.
        ASSERT_EQ(service.received().size(), 1u);
        EXPECT_EQ(service.received()[0].request_line(), "GET /api/health HTTP/1.1");
    }
}

TEST(ServiceCalls, AnUnreachableServiceIsNamedWithTheClientsReason) {
    std::string closed;
    {
        // This server exists only to obtain a loopback port. It is destroyed at the end of the
        // block, before the check below uses its URL.
        RawHttpServer gone([](const RawRequest&, tcp::socket&) {});
        closed = gone.url("");
    }
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    state->inner.config.api_url = closed;

    EXPECT_FALSE(test::run_async(check_internet(*state)));
    ASSERT_TRUE(state->inner.internet_error);
    // Only the fixed start and the closing bracket are compared, because the text between them is
    // the client's own reason.
    EXPECT_TRUE(
        state->inner.internet_error->starts_with("Internet required \u2014 cannot reach tarnevo.studio ("))
        << *state->inner.internet_error;
    EXPECT_TRUE(state->inner.internet_error->ends_with(")"));
}

TEST(ServiceCalls, ApiKeySignInStoresAndSavesTheSessionAndWakesTheMaster) {
    // Sign-in tests the key against the balance route, and the status route serves the refresh
    // that follows. Both are needed for the values checked below.
    FakeService service({{"/v1/credits/balance", {200, "{}"}},
                         {"/v1/cafe/status", {200, R"({"email":"owner@example.com","my_desks_online":3})"}}});
    test::TempDir dir;
    auto state = test::make_state(dir.path());

    // Each argument is untidy on purpose. The base loses its spaces and trailing slash, and the
    // key its padding. The café name keeps only C, a, f and 7, since the accented letter, the
    // space and the # are dropped. The blank desk name leaves the desk's id as TEST-DESK.
    auto signed_in = test::run_async(sign_in_with_api_key(*state, "  " + service.base() + "/  ",
                                                          " tarnevo_sk_abc ", "  Caf\u00e9 #7 ", "  "));
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    const ClientConfig& config = state->inner.config;
    EXPECT_EQ(config.api_url, service.base());
    EXPECT_EQ(config.auth_token, "tarnevo_sk_abc");
    EXPECT_EQ(config.auth_mode, "api_key");
    EXPECT_EQ(config.cafe_id, "Caf7");
    EXPECT_EQ(config.desk_id, "TEST-DESK");
    // The status refresh after the sign-in replaced the placeholder address.
    EXPECT_EQ(config.email, "owner@example.com");
    EXPECT_EQ(state->inner.my_desks_online, 3u);
    EXPECT_TRUE(state->engine_enabled);
    EXPECT_TRUE(state->inner.internet_online);
    EXPECT_EQ(service.received()[0].header("authorization"), "Bearer tarnevo_sk_abc");
    {
        // The café id is also copied into this separate object, which has a mutex of its own.
        std::lock_guard lock(state->cas->mutex);
        EXPECT_EQ(state->cas->cafe_id, "Caf7");
    }
    // The file still holds the placeholder address although memory holds the owner's: the session
    // is saved before the status refresh, whose address is not written to disk here.
    auto saved = read_config_file(state->config_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->auth_token, "tarnevo_sk_abc");
    EXPECT_EQ(saved->email, "API Key Session");
}

TEST(ServiceCalls, ApiKeySignInFailuresChangeNothing) {
    // Shared by all rows, so the request count at the end covers the whole loop.
    FakeService rejecting({{"/v1/credits/balance", {401, ""}}});
    struct Case {
        std::string base;
        std::string key;
        std::string error_start;
    };
    for (const Case& c : {Case{rejecting.base(), " \t ", "API key is required"},
                          Case{rejecting.base(), "tarnevo_sk_x", "API key rejected by server (HTTP 401)"},
                          Case{"http://127.0.0.1:1", "tarnevo_sk_x", "Cannot reach http://127.0.0.1:1: "}}) {
        test::TempDir dir;
        auto state = test::make_state(dir.path());
        // A copy, not a reference, so that it still shows the old values after the call.
        const ClientConfig before = state->inner.config;
        auto signed_in = test::run_async(sign_in_with_api_key(*state, c.base, c.key, "cafe", "desk"));
        ASSERT_FALSE(signed_in.ok());
        EXPECT_TRUE(signed_in.error().starts_with(c.error_start)) << signed_in.error();
        EXPECT_EQ(state->inner.config.auth_token, before.auth_token);
        EXPECT_EQ(state->inner.config.cafe_id, before.cafe_id);
        EXPECT_FALSE(state->engine_enabled);
        EXPECT_FALSE(std::filesystem::exists(state->config_path));
    }
    EXPECT_EQ(rejecting.received().size(), 1u);  // the blank key never left the desk
}

TEST(ServiceCalls, StatusMembersOfTheWrongTypeKeepOrClearTheirFields) {
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    StateInner& inner = state->inner;
    // Distinct nonzero values make it visible whether a field was kept, overwritten or cleared.
    inner.balance_microusd = 111;
    inner.burst_credit = 222;
    inner.withdrawable_microusd = 333;
    inner.my_desks_online = 4;
    inner.config.email = "old@example.com";
    // The fraction 12.5 and 9223372036854775808, one above the largest signed 64-bit value, leave
    // their fields at 111 and 222. The integer -3 is stored, and 5.0 is not taken as 5. A desk
    // count of -1 gives 0 instead of keeping 4, while the largest unsigned 64-bit value still
    // fits. A null e-mail keeps the old address.
    apply_cafe_status(inner,
                      json::parse(R"({"microusd":12.5,"burst_credit":9223372036854775808,)"
                                  R"("withdrawable_microusd":-3,"clearing_microusd":5.0,)"
                                  R"("my_desks_online":-1,"network_desks_online":18446744073709551615,)"
                                  R"("email":null})")
                          .value());
    EXPECT_EQ(inner.balance_microusd, 111);
    EXPECT_EQ(inner.burst_credit, 222);
    EXPECT_EQ(inner.withdrawable_microusd, -3);
    EXPECT_EQ(inner.clearing_microusd, 0);
    EXPECT_EQ(inner.my_desks_online, 0u);
    EXPECT_EQ(inner.network_desks_online, 18446744073709551615u);
    EXPECT_EQ(inner.config.email, "old@example.com");

    inner.withdrawable_microusd = 7;
    // Not an object: nothing is found, so the counts and the withdrawable balance fall to 0.
    apply_cafe_status(inner, json::parse("[1,2]").value());
    EXPECT_EQ(inner.withdrawable_microusd, 0);
    EXPECT_EQ(inner.balance_microusd, 111);
}

TEST(ServiceCalls, RefreshFallsBackToTheBalanceAndNeedsAToken) {
    FakeService service(
        {{"/v1/cafe/status", {404, ""}}, {"/v1/credits/balance", {200, R"({"microusd":5000})"}}});
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    state->inner.config.api_url = service.base();
    // The balance answer carries no desk count, so this 2 must survive the fallback.
    state->inner.my_desks_online = 2;

    test::run_async(refresh_cafe_status(*state));
    EXPECT_TRUE(service.received().empty());  // no token, no request

    state->inner.config.auth_token = "tok";
    test::run_async(refresh_cafe_status(*state));
    EXPECT_EQ(state->inner.balance_microusd, 5000);
    EXPECT_EQ(state->inner.my_desks_online, 2u);
    // The call without a token sent nothing, so both requests come from the second call: the
    // status route's 404 first, then the balance at index 1.
    ASSERT_EQ(service.received().size(), 2u);
    EXPECT_EQ(service.received()[1].request_line(), "GET /v1/credits/balance HTTP/1.1");
}

}  // namespace
}  // namespace tarnevo::engine
