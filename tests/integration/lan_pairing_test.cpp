// LAN pairing as a desk meets it: the datagrams it hears, the service it
// signs in to (a scripted HTTP client), and the UDP sockets on loopback.

#include "engine/lan_pairing.hpp"

#include "base/clock.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/process_watch.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarnevo::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* GOOD_KEY = "tarnevo_sk_fleet";

// The service as the sign-in meets it: a key is good when it is GOOD_KEY;
// every request is noted, and how many key checks were under way at once.
class ScriptedService final : public net::HttpClient {
public:
    asio::awaitable<Result<net::HttpResponse>> request(net::HttpRequest request) override {
        {
            std::lock_guard lock(mutex_);
            urls_.push_back(request.url);
            if (is_key_check(request.url)) max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        }
        if (delay_ > 0ms) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
            co_await timer.async_wait(asio::use_awaitable);
        }
        bool good = false;
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization") good = value == std::string("Bearer ") + GOOD_KEY;
        }
        if (is_key_check(request.url)) {
            std::lock_guard lock(mutex_);
            --in_flight_;
        }
        net::HttpResponse response;
        response.status = good || request.url.ends_with("/api/health") ? 200 : 401;
        response.body = "{}";
        co_return response;
    }
    asio::awaitable<Result<net::DownloadResponse>> download(net::HttpRequest,
                                                            std::filesystem::path) override {
        co_return fail("no downloads here");
    }

    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    int max_in_flight() const {
        std::lock_guard lock(mutex_);
        return max_in_flight_;
    }
    void delay(std::chrono::milliseconds d) { delay_ = d; }

private:
    static bool is_key_check(const std::string& url) { return url.ends_with("/v1/credits/balance"); }

    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    std::chrono::milliseconds delay_{0};
};

std::shared_ptr<const MeasureTools> stand_in_tools() {
    MeasureTools tools;
    tools.probe_hardware = []() -> asio::awaitable<Result<HardwareInfo>> {
        HardwareInfo hardware;
        hardware.gpu_name = "Probed GPU";
        hardware.vram_mb = 8192;
        co_return hardware;
    };
    tools.sample_gpus = [](std::string, std::uint32_t) -> asio::awaitable<Result<std::vector<GpuTelemetry>>> {
        co_return std::vector<GpuTelemetry>{};
    };
    tools.prove_eviction = [](std::uint64_t runs) -> asio::awaitable<Result<EvictionProofReport>> {
        EvictionProofReport proof;
        proof.runs = runs;
        proof.sla_pass = true;
        co_return proof;
    };
    return std::make_shared<const MeasureTools>(std::move(tools));
}

std::string advert_json(const std::string& members) {
    return R"({"magic":"tarnevo_lan_v1")" + (members.empty() ? "" : "," + members) + "}";
}

class LanPairing : public ::testing::Test {
protected:
    LanPairing() { state_->http_client = service_; }

    void configure(const std::string& api_url, const std::string& token = "") {
        std::lock_guard lock(state_->mutex);
        state_->inner.config.api_url = api_url;
        state_->inner.config.auth_token = token;
    }
    // Handles one datagram, and whatever it starts, to the end.
    void hear(const std::string& datagram) {
        test::run_async(handle_pairing_datagram(state_, tools_, autostart_on_, datagram));
    }
    std::vector<std::string> log_texts() {
        std::lock_guard lock(state_->mutex);
        std::vector<std::string> texts;
        for (const LogEntry& entry : state_->inner.logs.entries()) texts.push_back(entry.msg);
        return texts;
    }
    StateInner inner() {
        std::lock_guard lock(state_->mutex);
        return state_->inner;
    }

    test::TempDir dir_;
    std::shared_ptr<AppState> state_ = test::make_state(dir_.path());
    std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
    std::shared_ptr<const MeasureTools> tools_ = stand_in_tools();
    std::atomic<int> autostarts_{0};
    AutostartOn autostart_on_ = [this] { ++autostarts_; };
};

TEST_F(LanPairing, ListenerRules) {
    const std::string good_key = std::string(R"("fleet_key":")") + GOOD_KEY + "\"";
    struct Case {
        const char* what;
        std::string own_api_url;
        std::string own_token;
        std::string datagram;
        // None: the datagram is ignored, without a request or a log entry.
        std::optional<std::string> signs_in_at;
        std::string cafe = {};
        std::string from = {};
        std::string cafe_in_log = {};
    };
    const Case cases[] = {
        {"every member", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example","cafe_id":"cafe-9","from_desk":"DESK-A",)" +
                     good_key),
         "https://svc.example", "cafe-9", "DESK-A", "cafe-9"},
        {"defaults for missing members", std::string(DEFAULT_API_URL), "", advert_json(good_key),
         std::string(DEFAULT_API_URL), "my-cafe", "primary", "my-cafe"},
        {"the own service with blanks and more slashes", "https://svc.example/", "",
         advert_json(R"("api_url":" https://svc.example/// ",)" + good_key), "https://svc.example", "my-cafe",
         "primary", "my-cafe"},
        {"a cafe id taken as the sign-in reduces it", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example","cafe_id":"Caf\u00e9 9",)" + good_key),
         "https://svc.example", "Caf9", "primary", "Caf\u00e9 9"},
        {"empty members are taken as they are", "", "",
         advert_json(R"("api_url":"","cafe_id":"","from_desk":"",)" + good_key), "", "my-cafe", "", ""},
        {"a signed-in desk", "https://svc.example", "tarnevo_sk_old",
         advert_json(R"("api_url":"https://svc.example",)" + good_key), std::nullopt},
        {"another service", "https://svc.example", "",
         advert_json(R"("api_url":"https://elsewhere.example",)" + good_key), std::nullopt},
        {"a missing api_url names the default service", "https://svc.example", "", advert_json(good_key),
         std::nullopt},
        {"an empty fleet key", std::string(DEFAULT_API_URL), "", advert_json(R"("fleet_key":"")"),
         std::nullopt},
        {"a numeric fleet key", std::string(DEFAULT_API_URL), "", advert_json(R"("fleet_key":7)"),
         std::nullopt},
        {"a wrong magic", std::string(DEFAULT_API_URL), "", R"({"magic":"tarnevo_lan_v2",)" + good_key + "}",
         std::nullopt},
        {"an array", std::string(DEFAULT_API_URL), "", R"(["tarnevo_lan_v1"])", std::nullopt},
        {"not JSON", std::string(DEFAULT_API_URL), "", "\xff\xfe{", std::nullopt},
        {"huge numbers", std::string(DEFAULT_API_URL), "",
         advert_json(R"("cafe_id":1e300,"from_desk":-99999999999999999999999,)" + good_key),
         std::string(DEFAULT_API_URL), "my-cafe", "primary", "my-cafe"},
        {"a number beyond any float", std::string(DEFAULT_API_URL), "",
         advert_json(R"("x":1e999999,)" + good_key), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state_ = test::make_state(dir_.path() / c.what);
        state_->http_client = service_ = std::make_shared<ScriptedService>();
        configure(c.own_api_url, c.own_token);
        autostarts_ = 0;
        const std::vector<std::string> logged_before = log_texts();

        hear(c.datagram);
        const StateInner after = inner();
        if (!c.signs_in_at) {
            EXPECT_TRUE(service_->urls().empty());
            EXPECT_EQ(log_texts(), logged_before);
            EXPECT_EQ(after.config.auth_token, c.own_token);
            EXPECT_FALSE(after.lan_auto_paired_from);
            EXPECT_EQ(autostarts_, 0);
            continue;
        }
        ASSERT_FALSE(service_->urls().empty());
        EXPECT_EQ(service_->urls().front(), *c.signs_in_at + "/v1/credits/balance");
        EXPECT_EQ(after.config.auth_token, GOOD_KEY);
        EXPECT_EQ(after.config.auth_mode, "api_key");
        EXPECT_EQ(after.config.cafe_id, c.cafe);
        EXPECT_EQ(after.config.desk_id, "TEST-DESK");  // the desk keeps its own id
        EXPECT_EQ(after.lan_auto_paired_from, c.from);
        EXPECT_EQ(autostarts_, 1);
        // The sign-in's line, then the pairing's, then the benchmark that followed.
        const std::vector<std::string> texts = log_texts();
        const std::string paired =
            "Auto-paired via LAN from '" + c.from + "' into cafe '" + c.cafe_in_log + "'.";
        auto at = std::find(texts.begin(), texts.end(), paired);
        ASSERT_NE(at, texts.end());
        ASSERT_NE(at, texts.begin());
        EXPECT_EQ(*(at - 1), "API key verified against tarnevo.studio. Connecting desk\u2026");
        EXPECT_TRUE(after.config.benchmark) << "no benchmark followed the pairing";
    }
}

TEST_F(LanPairing, ARejectedKeyLeavesTheDeskUnsignedAndTheNextAdvertTriesAgain) {
    configure("https://svc.example");
    const std::string datagram =
        advert_json(R"("api_url":"https://svc.example","fleet_key":"tarnevo_sk_revoked")");
    const std::vector<std::string> logged_before = log_texts();
    hear(datagram);
    hear(datagram);
    EXPECT_EQ(service_->urls(), (std::vector<std::string>{"https://svc.example/v1/credits/balance",
                                                          "https://svc.example/v1/credits/balance"}));
    EXPECT_EQ(inner().config.auth_token, "");
    EXPECT_EQ(log_texts(), logged_before);
    EXPECT_EQ(autostarts_, 0);
}

TEST(LanAdvertExpiry, AnExpiredAdvertIsClearedAndSendsNothing) {
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    {
        std::lock_guard lock(state->mutex);
        state->inner.lan_advert = LanAdvert{"https://svc.example", "cafe-9", GOOD_KEY, 1000};
    }
    const std::optional<std::string> due = due_lan_advert(*state, 999);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, R"({"api_url":"https://svc.example","cafe_id":"cafe-9","fleet_key":"tarnevo_sk_fleet",)"
                    R"("from_desk":"TEST-DESK","magic":"tarnevo_lan_v1"})");
    EXPECT_FALSE(due_lan_advert(*state, 1000));
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->inner.lan_advert);
}

// --- over real sockets on loopback -------------------------------------

udp::endpoint free_loopback_port() {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint();
}

TEST_F(LanPairing, TheLoopsSendAndHearOverUdpOneSignInAtATime) {
    configure("https://svc.example");
    service_->delay(20ms);  // sign-ins overlap if the listener reads on while one runs
    asio::io_context io;
    const udp::endpoint listener = free_loopback_port();
    asio::co_spawn(io, lan_pairing_listener(state_, tools_, listener, autostart_on_), asio::detached);

    // The advert loop's first datagram goes out at once.
    // The test's own sockets are used synchronously, apart from the loops' context.
    asio::io_context own;
    udp::socket receiver(own, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    {
        std::lock_guard lock(state_->mutex);
        state_->inner.lan_advert = LanAdvert{"https://svc.example", "cafe-9", GOOD_KEY, unix_now() + 600};
    }
    asio::co_spawn(io, lan_advert_loop(state_, receiver.local_endpoint()), asio::detached);
    std::thread runner([&io] { io.run(); });

    std::array<char, 4096> buffer;
    udp::endpoint from;
    const std::size_t size = receiver.receive_from(asio::buffer(buffer), from);
    const std::string advert(buffer.data(), size);
    EXPECT_EQ(parse_lan_pairing_advert(advert)->fleet_key, GOOD_KEY);

    // A flood: noise, an oversized datagram and rejected keys, with the
    // advert last. The listener takes them one at a time, so once the desk
    // has paired every datagram before the advert has been handled.
    udp::socket sender(own, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string oversized =
        advert_json(R"("api_url":"https://svc.example","fleet_key":")" + std::string(3000, 'k') + "\"");
    const std::string rejected =
        advert_json(R"("api_url":"https://svc.example","from_desk":"x","fleet_key":"tarnevo_sk_bad")");
    std::vector<std::string> flood = {"", "not json", "\xc3\x28", oversized};
    for (int i = 0; i < 10; ++i) flood.push_back(rejected);
    flood.push_back(advert);
    for (const std::string& datagram : flood) sender.send_to(asio::buffer(datagram), listener);

    EXPECT_TRUE(test::wait_until([&] { return inner().lan_auto_paired_from == "TEST-DESK"; }, 30s));
    io.stop();
    runner.join();
    EXPECT_EQ(service_->max_in_flight(), 1);
    std::size_t key_checks = 0;
    for (const std::string& url : service_->urls()) key_checks += url.ends_with("/v1/credits/balance");
    EXPECT_EQ(key_checks, 11u);  // ten rejected keys and the fleet key
    EXPECT_EQ(autostarts_, 1);
}

}  // namespace
}  // namespace tarnevo::engine
