// The LAN pairing routes: what an advert request leaves in the state, the
// configuration and the log.

#include "api/lan.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "engine/lan_pairing.hpp"
#include "json/parse.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

namespace tarnevo::api {
namespace {

using http::status;
using http::verb;

constexpr const char* LAN_UI_TOKEN = "feedfacefeedfacefeedfacefeedface";
// The two slashes show where a URL came from: the configured one goes into the advert as it
// stands, while one given in the request loses its trailing slashes.
constexpr const char* CONFIGURED_URL = "https://svc.example//";

// A desk with a configured service and café, and its local API.
struct AdvertisingDesk {
    // The router already shares this state when the body runs, so it sees these values. They are
    // set in memory and not saved, which lets a test tell from the file whether a request wrote
    // the configuration.
    explicit AdvertisingDesk(const std::filesystem::path& dir) : state(test::make_state(dir)) {
        std::lock_guard lock(state->mutex);
        state->inner.config.api_url = CONFIGURED_URL;
        state->inner.config.cafe_id = "cafe-old";
    }

    // The token and the content type are right on every request, so a refusal comes from the body
    // or the route's own rules.
    Response post(const std::string& target, const std::string& body) {
        IncomingRequest in;
        in.message.method(verb::post);
        in.message.target(target);
        in.message.set("x-tarnevo-local-token", LAN_UI_TOKEN);
        in.message.set(http::field::content_type, "application/json");
        in.message.body() = body;
        return test::run_async(router.handle(in), 1);
    }

    // Returned by value, so the caller can look through the entries after the lock is gone.
    std::vector<LogEntry> logs() {
        std::lock_guard lock(state->mutex);
        return state->inner.logs.entries();
    }
    std::optional<LanAdvert> advert() {
        std::lock_guard lock(state->mutex);
        return state->inner.lan_advert;
    }

    // Must stay ahead of the router, whose initializer reads it.
    std::shared_ptr<AppState> state;
    Router router = build_router(HandlerState{state, std::make_shared<const UiAuth>(UiAuth{LAN_UI_TOKEN}),
                                              std::make_shared<ShutdownNotify>(), nullptr});
};

// The minutes are whole ones, rounded down by the caller's division: an advert of 90 seconds is
// logged as 1 min.
std::string log_text(std::uint64_t minutes, const std::string& cafe) {
    return "LAN Auto-Pair active for " + std::to_string(minutes) + " min on UDP:41973 (cafe '" + cafe +
           "'). Open TarnevoCafe on other desks to connect automatically.";
}

class LanRoutes : public ::testing::Test {
protected:
    // Must come before the variable below, whose value is built from this path.
    test::TempDir dir_;
    // Points the user's configuration directory into the temporary one, so that a lookup through
    // this variable during a test does not land in the real one.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
};

// Runs each body against a fresh desk. An accepted advert must show up alike in the state, the
// log, the saved configuration and the reply; a refused one must leave no trace in the first
// three.
TEST_F(LanRoutes, AdvertiseTable) {
    // The members after the reply have defaults, so that a refusal's row can stop there.
    struct Case {
        const char* what;
        std::string body;
        status code;
        std::string reply;  // for a refusal: the whole body
        // For an accepted advert:
        std::string api_url = {};
        std::string cafe = {};
        std::string key = {};
        // The lifetime after the limits are applied, not the one asked for: 10 becomes 60, 90
        // stays, 5000 becomes 1800, and none given means 600.
        std::uint64_t secs = 0;
    };
    // With this desk's URL and café the datagram takes 143 bytes besides the key, so 2100 letters
    // make the 2243 bytes named in the refusal, and 1905 make exactly 2048.
    const std::string huge_key(2100, 'k');
    // Its datagram is 2048 bytes once the settings make the desk id as long as they allow.
    const std::string largest_key(1905, 'k');
    // A blank URL or a café id with no usable character falls back to the configuration; "Café #7
    // north!" keeps "Caf7north". A key is trimmed at both ends, may hold a tab inside, but no
    // other control character tried here. Arrays are read as URL, café, key and an optional
    // duration, so two elements are too few. A wrong value is reported at its first character: in
    // the null duration's body, 33 characters come before the null.
    const Case cases[] = {
        {"defaults", R"({"fleet_key":" tarnevo_sk_fleet "})", status::ok, "", CONFIGURED_URL, "cafe-old",
         "tarnevo_sk_fleet", 600},
        {"10 s", R"({"fleet_key":"k","duration_secs":10})", status::ok, "", CONFIGURED_URL, "cafe-old", "k",
         60},
        {"90 s", R"({"fleet_key":"k","duration_secs":90})", status::ok, "", CONFIGURED_URL, "cafe-old", "k",
         90},
        {"5000 s", R"({"fleet_key":"k","duration_secs":5000})", status::ok, "", CONFIGURED_URL, "cafe-old",
         "k", 1800},
        {"blank api_url", R"({"api_url":" \t","fleet_key":"k"})", status::ok, "", CONFIGURED_URL, "cafe-old",
         "k", 600},
        {"api_url ending in //", R"({"api_url":" http://lan.example// ","fleet_key":"k"})", status::ok, "",
         "http://lan.example", "cafe-old", "k", 600},
        {"api_url with its scheme in capitals", R"({"api_url":"HTTP://Lan.example/","fleet_key":"k"})",
         status::ok, "", "http://Lan.example", "cafe-old", "k", 600},
        // Desks would refuse to sign in to these: the advert would pair no one.
        {"api_url of slashes", R"({"api_url":"//","fleet_key":"k"})", status::bad_request,
         R"({"error":"Cannot reach : invalid URL: "})"},
        {"api_url with a fragment", R"({"api_url":"http://lan.example/#","fleet_key":"k"})",
         status::bad_request,
         R"({"error":"Cannot reach http://lan.example/#: invalid URL: http://lan.example/#"})"},
        {"api_url with a query", R"({"api_url":"http://lan.example/?x=","fleet_key":"k"})",
         status::bad_request,
         R"({"error":"Cannot reach http://lan.example/?x=: invalid URL: http://lan.example/?x="})"},
        {"api_url with a user", R"({"api_url":"http://someone@lan.example","fleet_key":"k"})",
         status::bad_request,
         R"({"error":"Cannot reach http://someone@lan.example: invalid URL: http://someone@lan.example"})"},
        {"api_url of another scheme", R"({"api_url":"javascript:void 0","fleet_key":"k"})",
         status::bad_request,
         R"({"error":"Cannot reach javascript:void 0: invalid URL: javascript:void 0"})"},
        {"cafe reduced", R"({"cafe_id":"Caf\u00e9 #7 north!","fleet_key":"k"})", status::ok, "",
         CONFIGURED_URL, "Caf7north", "k", 600},
        {"cafe all invalid", R"({"cafe_id":"\u00e9\u00e9","fleet_key":"k"})", status::ok, "", CONFIGURED_URL,
         "cafe-old", "k", 600},
        {"array of three", R"(["", "cafe-new", "k"])", status::ok, "", CONFIGURED_URL, "cafe-new", "k", 600},
        {"array of four", R"(["http://a/", "", "k", 120])", status::ok, "", "http://a", "cafe-old", "k", 120},
        {"largest advert that fits", R"({"fleet_key":")" + largest_key + R"("})", status::ok, "",
         CONFIGURED_URL, "cafe-old", largest_key, 600},
        {"blank key", R"({"fleet_key":"  \u3000"})", status::bad_request,
         R"({"error":"Fleet API key is required for LAN Auto-Pair"})"},
        {"key with a line break", R"({"fleet_key":"tarnevo_sk_lan\r\nX-Injected-From-LAN: 1"})",
         status::bad_request, R"({"error":"Fleet API key contains invalid characters"})"},
        {"key with a NUL", R"({"fleet_key":"tarnevo_sk\u0000lan"})", status::bad_request,
         R"({"error":"Fleet API key contains invalid characters"})"},
        {"key with a form feed", R"({"fleet_key":"tarnevo_sk\u000clan"})", status::bad_request,
         R"({"error":"Fleet API key contains invalid characters"})"},
        {"key with a DEL", R"({"fleet_key":"tarnevo_sk_lan\u007f"})", status::bad_request,
         R"({"error":"Fleet API key contains invalid characters"})"},
        {"key with a tab inside", R"({"fleet_key":"tarnevo_sk\tlan"})", status::ok, "", CONFIGURED_URL,
         "cafe-old", "tarnevo_sk\tlan", 600},
        {"key too long for a datagram", R"({"fleet_key":")" + huge_key + R"("})", status::bad_request,
         R"({"error":"LAN Auto-Pair advert too large: 2243 bytes, at most 2048 fit in one datagram"})"},
        {"no key", R"({"cafe_id":"c"})", status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: missing field `fleet_key` at line 1 "
         "column 1"},
        {"array of two", R"(["", "k"])", status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
         "LanAdvertiseReq with 3 elements at line 1 column 1"},
        {"null duration", R"({"fleet_key":"k","duration_secs":null})", status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: invalid type: null, expected u64 at line "
         "1 "
         "column 34"},
        {"null cafe", R"({"cafe_id":null,"fleet_key":"k"})", status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string at "
         "line "
         "1 column 12"},
        {"fractional duration", R"({"fleet_key":"k","duration_secs":1.5})", status::unprocessable_entity,
         "Failed to deserialize the JSON body into the target type: invalid type: floating point `1.5`, "
         "expected u64 at line 1 column 34"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory of its own for each case, numbered from 1, so that a configuration saved by
        // one case is not found by the next.
        AdvertisingDesk desk(dir_.path() / std::to_string(++n));
        // The desk may have logged something while it was set up, so a refusal is held to this
        // count and not to zero.
        const std::size_t logged_before = desk.logs().size();
        // The route reads the clock somewhere between these two readings. If it ticks from 1000 to
        // 1001 meanwhile, a 600 second advert may expire at 1600 or 1601, and both pass.
        const std::uint64_t before = unix_now();
        Response r = desk.post("/local/lan/advertise", c.body);
        const std::uint64_t after = unix_now();
        // Stops the whole table on a wrong status, since the checks below depend on which kind of
        // reply it was.
        ASSERT_EQ(r.result(), c.code) << r.body();
        if (c.code != status::ok) {
            EXPECT_EQ(r.body(), c.reply);
            EXPECT_FALSE(desk.advert());
            EXPECT_EQ(desk.logs().size(), logged_before);
            // The café id in a refused request must not be saved either: the file still reads as
            // empty.
            EXPECT_EQ(test::read_file(desk.state->config_path), "");
            continue;
        }
        const std::optional<LanAdvert> advert = desk.advert();
        ASSERT_TRUE(advert);
        EXPECT_EQ(advert->api_url, c.api_url);
        EXPECT_EQ(advert->cafe_id, c.cafe);
        EXPECT_EQ(advert->fleet_key, c.key);
        EXPECT_GE(advert->expires_at, before + c.secs);
        EXPECT_LE(advert->expires_at, after + c.secs);
        EXPECT_EQ(desk.logs().back().level, "ok");
        EXPECT_EQ(desk.logs().back().msg, log_text(c.secs / 60, c.cafe));
        // The café id is the configuration's from now on, and saved.
        EXPECT_NE(test::read_file(desk.state->config_path).find("\"cafe_id\": \"" + c.cafe + "\""),
                  std::string::npos);

        auto reply = json::parse(r.body());
        ASSERT_TRUE(reply);
        // Compared as text, which also fixes the order of the keys in the reply.
        EXPECT_TRUE(r.body().starts_with(R"({"expires_at":)" + std::to_string(advert->expires_at) +
                                         R"(,"ok":true,"state":{)"))
            << r.body();
        const json::Value& state = *reply.value().find("state");
        // The state in the reply is taken after the advert is stored, so a client need not ask
        // again to see it running.
        EXPECT_EQ(*state.find("lan_beacon_expires_at"), json::Value(advert->expires_at));
        EXPECT_EQ(*state.find("lan_beacon_active"), json::Value(true));
    }
}

// Each datagram names the desk id in force when it goes out: an advert
// accepted at the largest size still fits one datagram after the settings
// have made the desk id as long as they allow.
TEST_F(LanRoutes, AnAcceptedAdvertFitsWithTheLongestDeskIdTheSettingsAllow) {
    AdvertisingDesk desk(dir_.path());
    // Only the key's length varies, so one more letter means one more byte in the datagram.
    const auto advertise = [&desk](std::size_t key_size) {
        return desk.post("/local/lan/advertise", R"({"fleet_key":")" + std::string(key_size, 'k') + R"("})");
    };
    // One letter over the limit: 1906 and the 143 other bytes make 2049. The size is counted with
    // the longest desk id, not the desk's present one.
    Response too_large = advertise(1906);
    EXPECT_EQ(too_large.result(), status::bad_request);
    EXPECT_EQ(too_large.body(),
              R"({"error":"LAN Auto-Pair advert too large: 2049 bytes, at most 2048 fit in one datagram"})");
    ASSERT_EQ(advertise(1905).result(), status::ok);

    // Forty letters are accepted and come out as MAX_ID_LENGTH of them, the longest desk id there
    // can be.
    Response settings = desk.post("/local/settings", R"({"desk_id":")" + std::string(40, 'D') + R"("})");
    ASSERT_EQ(settings.result(), status::ok) << settings.body();
    {
        // The block gives the lock back before the whole state is handed to due_lan_advert below.
        std::lock_guard lock(desk.state->mutex);
        EXPECT_EQ(desk.state->inner.config.desk_id, std::string(MAX_ID_LENGTH, 'D'));
    }
    const std::optional<std::string> datagram = engine::due_lan_advert(*desk.state, unix_now());
    ASSERT_TRUE(datagram);
    // Exactly full, not merely within the limit: a smaller datagram would mean that the route
    // turns away keys that fit.
    EXPECT_EQ(datagram->size(), engine::LAN_PAIRING_BUFFER_BYTES);
}

TEST_F(LanRoutes, ASecondAdvertReplacesTheFirstAndStopEndsIt) {
    AdvertisingDesk desk(dir_.path());
    ASSERT_EQ(desk.post("/local/lan/advertise", R"({"fleet_key":"first","duration_secs":60})").result(),
              status::ok);
    ASSERT_EQ(desk.post("/local/lan/advertise", R"({"fleet_key":"second","duration_secs":1800})").result(),
              status::ok);
    std::optional<LanAdvert> advert = desk.advert();
    ASSERT_TRUE(advert);
    EXPECT_EQ(advert->fleet_key, "second");
    // The first advert would end after 60 seconds, so this can only be the second's lifetime. The
    // 100 seconds below 1800 leave room for a slow run.
    EXPECT_GE(advert->expires_at, unix_now() + 1700);

    for (int round = 0; round < 2; ++round) {  // the second stop finds no advert
        // The body is not JSON although the header says so: stopping does not depend on what the
        // request holds.
        Response r = desk.post("/local/lan/stop", "not json");
        ASSERT_EQ(r.result(), status::ok) << r.body();
        EXPECT_TRUE(r.body().starts_with(R"({"ok":true,"state":{)"));
        EXPECT_NE(r.body().find(R"("lan_beacon_active":false)"), std::string::npos);
        EXPECT_FALSE(desk.advert());
        EXPECT_EQ(desk.logs().back().level, "info");
        EXPECT_EQ(desk.logs().back().msg, "LAN Auto-Pair broadcast stopped.");
    }
}

}  // namespace
}  // namespace tarnevo::api
