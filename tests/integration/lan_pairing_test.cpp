// LAN pairing as a desk meets it: the datagrams it hears, the service it
// signs in to (a scripted HTTP client), and the UDP sockets on loopback.

#include "engine/lan_pairing.hpp"

#include "base/clock.hpp"
#include "base/notify_wait.hpp"
#include "engine/service.hpp"
#include "net/http_client.hpp"
#include "state/config.hpp"
#include "support/async.hpp"
#include "support/process_watch.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tarnevo::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* GOOD_KEY = "tarnevo_sk_fleet";
constexpr const char* OWNER_KEY = "tarnevo_sk_owner";

// What happens while the service checks a key, before it answers.
using KeyCheckHook = std::function<asio::awaitable<void>(std::string key)>;

// The service as the sign-in meets it: a key is good when it is GOOD_KEY or
// OWNER_KEY; every request is noted, and how many key checks were under way
// at once.
class ScriptedService final : public net::HttpClient {
public:
    asio::awaitable<Result<net::HttpResponse>> request(net::HttpRequest request) override {
        KeyCheckHook hook;
        {
            std::lock_guard lock(mutex_);
            urls_.push_back(request.url);
            if (is_key_check(request.url)) max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
            if (is_key_check(request.url)) hook = on_key_check_;
        }
        std::string key;
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization" && value.starts_with("Bearer ")) key = value.substr(7);
        }
        if (hook) co_await hook(key);
        const bool good = key == GOOD_KEY || key == OWNER_KEY;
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
    void on_key_check(KeyCheckHook hook) {
        std::lock_guard lock(mutex_);
        on_key_check_ = std::move(hook);
    }
    std::size_t key_checks() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(urls_.begin(), urls_.end(), is_key_check));
    }

private:
    static bool is_key_check(const std::string& url) { return url.ends_with("/v1/credits/balance"); }

    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    KeyCheckHook on_key_check_;
};

std::shared_ptr<const MeasureTools> stand_in_tools() {
    MeasureTools tools;
    tools.probe_hardware = [](std::filesystem::path) -> asio::awaitable<Result<HardwareInfo>> {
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
        test::run_async(handle_pairing_datagram(state_, tools_, autostart_on_, gate_, datagram));
    }
    // A gate that reads the test's clock, which moves only when a test moves it.
    std::shared_ptr<PairingGate> new_gate() {
        return std::make_shared<PairingGate>(
            [this] { return PairingGate::Clock::time_point(std::chrono::seconds(clock_secs_.load())); });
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
    // Signing in saves the key protected; the platform's key file stays in here.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
    std::shared_ptr<AppState> state_ = test::make_state(dir_.path());
    std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
    std::shared_ptr<const MeasureTools> tools_ = stand_in_tools();
    std::atomic<int> autostarts_{0};
    AutostartOn autostart_on_ = [this] { ++autostarts_; };
    std::atomic<std::int64_t> clock_secs_{1000};
    std::shared_ptr<PairingGate> gate_ = new_gate();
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
        std::string cafe = {};  // as stored, and as the log names it
        std::string from = {};
    };
    const Case cases[] = {
        {"every member", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example","cafe_id":"cafe-9","from_desk":"DESK-A",)" +
                     good_key),
         "https://svc.example", "cafe-9", "DESK-A"},
        {"defaults for missing members", std::string(DEFAULT_API_URL), "", advert_json(good_key),
         std::string(DEFAULT_API_URL), "my-cafe", "primary"},
        {"the own service with blanks and more slashes", "https://svc.example/", "",
         advert_json(R"("api_url":" https://svc.example/// ",)" + good_key), "https://svc.example", "my-cafe",
         "primary"},
        {"a cafe id taken as the sign-in reduces it", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example","cafe_id":"Caf\u00e9 9",)" + good_key),
         "https://svc.example", "Caf9", "primary"},
        {"a cafe id of markup", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example","cafe_id":"<img src=x onerror=alert(1)>",)" +
                     good_key),
         "https://svc.example", "imgsrcxonerroralert1", "primary"},
        {"empty members are taken as they are", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example","cafe_id":"","from_desk":"",)" + good_key),
         "https://svc.example", "my-cafe", ""},
        // The sign-in takes no address but a service's, the desk's own included.
        {"an empty address, the desk's own too", "", "",
         advert_json(R"("api_url":"","cafe_id":"","from_desk":"",)" + good_key), std::nullopt},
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
        {"a fleet key that would add a header", std::string(DEFAULT_API_URL), "",
         advert_json(R"("fleet_key":"tarnevo_sk_lan\r\nX-Injected-From-LAN: 1")"), std::nullopt},
        {"a fleet key with a line feed", std::string(DEFAULT_API_URL), "",
         advert_json(R"("fleet_key":"tarnevo_sk\nlan")"), std::nullopt},
        {"a fleet key with a NUL", std::string(DEFAULT_API_URL), "",
         advert_json(R"("fleet_key":"tarnevo_sk\u0000lan")"), std::nullopt},
        {"a fleet key with a vertical tab", std::string(DEFAULT_API_URL), "",
         advert_json(R"("fleet_key":"tarnevo_sk\u000blan")"), std::nullopt},
        {"a fleet key with a DEL", std::string(DEFAULT_API_URL), "",
         advert_json(R"("fleet_key":"tarnevo_sk_lan\u007f")"), std::nullopt},
        {"a fleet key of blanks", std::string(DEFAULT_API_URL), "", advert_json(R"("fleet_key":" \t ")"),
         std::nullopt},
        {"the own service with its scheme in capitals", "https://svc.example", "",
         advert_json(R"("api_url":"HTTPS://svc.example",)" + good_key), "https://svc.example", "my-cafe",
         "primary"},
        {"the own service named with a fragment", "https://svc.example", "",
         advert_json(R"("api_url":"https://svc.example/#",)" + good_key), std::nullopt},
        {"a wrong magic", std::string(DEFAULT_API_URL), "", R"({"magic":"tarnevo_lan_v2",)" + good_key + "}",
         std::nullopt},
        {"an array", std::string(DEFAULT_API_URL), "", R"(["tarnevo_lan_v1"])", std::nullopt},
        {"not JSON", std::string(DEFAULT_API_URL), "", "\xff\xfe{", std::nullopt},
        {"huge numbers", std::string(DEFAULT_API_URL), "",
         advert_json(R"("cafe_id":1e300,"from_desk":-99999999999999999999999,)" + good_key),
         std::string(DEFAULT_API_URL), "my-cafe", "primary"},
        {"a number beyond any float", std::string(DEFAULT_API_URL), "",
         advert_json(R"("x":1e999999,)" + good_key), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state_ = test::make_state(dir_.path() / c.what);
        state_->http_client = service_ = std::make_shared<ScriptedService>();
        gate_ = new_gate();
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
        const std::string paired = "Auto-paired via LAN from '" + c.from + "' into cafe '" + c.cafe + "'.";
        auto at = std::find(texts.begin(), texts.end(), paired);
        ASSERT_NE(at, texts.end());
        ASSERT_NE(at, texts.begin());
        EXPECT_EQ(*(at - 1), "API key verified against tarnevo.studio. Connecting desk\u2026");
        EXPECT_TRUE(after.config.benchmark) << "no benchmark followed the pairing";
    }
}

TEST_F(LanPairing, ARejectedKeyLeavesTheDeskUnsignedAndIsTriedAgainAMinuteLater) {
    configure("https://svc.example");
    const auto advert_with = [](const std::string& key) {
        return advert_json(R"("api_url":"https://svc.example","fleet_key":")" + key + "\"");
    };
    const std::vector<std::string> logged_before = log_texts();
    const struct {
        std::int64_t at;  // seconds after the first advert
        std::string key;  // as JSON text
        bool checked;
    } adverts[] = {
        {0, "tarnevo_sk_revoked", true},
        {1, "tarnevo_sk_other", false},    // within the advert period
        {2, "tarnevo_sk_revoked", false},  // refused a moment ago
        // The same key as the sign-in sends it.
        {2, " tarnevo_sk_revoked", false},
        {2, "tarnevo_sk_revoked ", false},
        {2, R"(\ttarnevo_sk_revoked)", false},
        {2, "\u3000tarnevo_sk_revoked\u00a0", false},
        {2, "tarnevo_sk_other", true},      // another key, a period later
        {59, "tarnevo_sk_revoked", false},  // still within its minute
        {60, " tarnevo_sk_revoked", true},
    };
    const std::int64_t start = clock_secs_;
    std::size_t checks = 0;
    for (const auto& advert : adverts) {
        SCOPED_TRACE(std::to_string(advert.at) + " s: " + advert.key);
        clock_secs_ = start + advert.at;
        hear(advert_with(advert.key));
        checks += advert.checked;
        EXPECT_EQ(service_->key_checks(), checks);
    }
    EXPECT_EQ(inner().config.auth_token, "");
    EXPECT_EQ(log_texts(), logged_before);
    EXPECT_EQ(autostarts_, 0);
}

// An attempt that ends on a failure thrown rather than an answer (a bug, no
// memory left) still ends: the next advert is tried a period later.
TEST_F(LanPairing, AnAttemptThatFailsOnAThrownErrorLeavesPairingOpen) {
    configure("https://svc.example");
    service_->on_key_check([](std::string key) -> asio::awaitable<void> {
        if (key == "tarnevo_sk_throws") throw std::runtime_error("the key check broke");
        co_return;
    });
    hear(advert_json(R"("api_url":"https://svc.example","fleet_key":"tarnevo_sk_throws")"));
    EXPECT_EQ(service_->key_checks(), 1u);
    const std::vector<std::string> logged = log_texts();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "LAN pairing stopped: the key check broke");

    clock_secs_ += 2;
    hear(advert_json(R"("api_url":"https://svc.example","fleet_key":")" + std::string(GOOD_KEY) + "\""));
    EXPECT_EQ(service_->key_checks(), 2u);
    EXPECT_EQ(inner().config.auth_token, GOOD_KEY);
    EXPECT_EQ(autostarts_, 1);
}

// The owner signs in through the local API while the advert's key is being
// checked: the owner's sign-in stands, and the pairing leaves no trace.
TEST_F(LanPairing, AnOwnerSignInMadeDuringTheKeyCheckStands) {
    configure("https://svc.example");
    service_->on_key_check([this](std::string key) -> asio::awaitable<void> {
        if (key != GOOD_KEY) co_return;
        Status owner =
            co_await sign_in_with_api_key(*state_, "https://svc.example", OWNER_KEY, "owner-cafe", "");
        EXPECT_TRUE(owner.ok()) << owner.error();
    });
    std::vector<std::string> logged = log_texts();
    hear(advert_json(
        R"("api_url":"https://svc.example","cafe_id":"cafe-9","from_desk":"DESK-A","fleet_key":")" +
        std::string(GOOD_KEY) + "\""));

    const StateInner after = inner();
    EXPECT_EQ(after.config.auth_token, OWNER_KEY);
    EXPECT_EQ(after.config.cafe_id, "owner-cafe");
    EXPECT_FALSE(after.lan_auto_paired_from);
    EXPECT_FALSE(after.config.benchmark) << "a benchmark followed the dropped pairing";
    EXPECT_EQ(autostarts_, 0);
    logged.push_back("API key verified against tarnevo.studio. Connecting desk\u2026");
    EXPECT_EQ(log_texts(), logged);  // the owner's sign-in alone
    const std::optional<ClientConfig> saved = read_config_file(state_->config_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->auth_token, OWNER_KEY);
    EXPECT_EQ(saved->cafe_id, "owner-cafe");
}

// The listener hands each datagram over and reads the next at once: an
// attempt that waits on a slow service runs apart, and what arrives
// meanwhile is dropped, not kept for later.
TEST_F(LanPairing, AdvertsHeardWhileAnAttemptWaitsAreDropped) {
    configure("https://svc.example");
    Notify answer;  // the service answers the held key check when fired
    service_->on_key_check([&answer](std::string key) -> asio::awaitable<void> {
        if (key == "tarnevo_sk_slow") co_await answer.async_wait(asio::use_awaitable);
    });
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    // Whether handling the datagram ended while the held check waits.
    const auto heard = [&](const std::string& key) {
        const std::string datagram =
            advert_json(R"("api_url":"https://svc.example","fleet_key":")" + key + "\"");
        auto done = asio::co_spawn(
            io, handle_pairing_datagram(state_, tools_, autostart_on_, gate_, datagram), asio::use_future);
        return done.wait_for(30s) == std::future_status::ready;
    };
    const bool handed_over = heard("tarnevo_sk_slow");
    EXPECT_TRUE(handed_over) << "handling the advert waited for its key check";
    EXPECT_TRUE(test::wait_until([&] { return answer.waiter_count() == 1; }, 30s));
    const std::int64_t start = clock_secs_;
    for (int i = 0; handed_over && i < 50; ++i) {
        clock_secs_ = start + 2 * (i + 1);  // each a period after the one before
        EXPECT_TRUE(heard(GOOD_KEY)) << i;
    }
    answer.notify_all();
    // The context runs out of work once the held attempt is over.
    work.reset();
    runner.join();
    EXPECT_EQ(service_->key_checks(), 1u);
    EXPECT_EQ(inner().config.auth_token, "");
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

// A flood of adverts over UDP while a key check waits on the service: the
// listener drops them, so the service sees one check for the flood and one
// for the advert loop's key once the flood's key has been refused.
TEST_F(LanPairing, TheLoopsSendAndHearOverUdpAndAFloodCostsOneKeyCheck) {
    configure("https://svc.example");
    Notify answer;  // the service answers the flood's key when fired
    service_->on_key_check([&answer](std::string key) -> asio::awaitable<void> {
        if (key == "tarnevo_sk_bad") co_await answer.async_wait(asio::use_awaitable);
    });
    asio::io_context io;
    const udp::endpoint listener = free_loopback_port();
    asio::co_spawn(io, lan_pairing_listener(state_, tools_, listener, autostart_on_, gate_), asio::detached);
    io.poll();  // the listener binds its socket before its first wait
    std::thread runner([&io] { io.run(); });

    // The test's own socket is used synchronously, apart from the loops' context.
    asio::io_context own;
    udp::socket sender(own, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string rejected =
        advert_json(R"("api_url":"https://svc.example","from_desk":"x","fleet_key":"tarnevo_sk_bad")");
    sender.send_to(asio::buffer(rejected), listener);
    EXPECT_TRUE(test::wait_until([&] { return answer.waiter_count() == 1; }, 30s));

    // Noise, an oversized datagram and the same advert again and again.
    const std::string oversized =
        advert_json(R"("api_url":"https://svc.example","fleet_key":")" + std::string(3000, 'k') + "\"");
    std::vector<std::string> flood = {"", "not json", "\xc3\x28", oversized};
    for (int i = 0; i < 200; ++i) flood.push_back(rejected);
    for (const std::string& datagram : flood) sender.send_to(asio::buffer(datagram), listener);
    answer.notify_all();
    clock_secs_ += 2;

    // The advert loop's first datagram goes out at once, and another every period.
    {
        std::lock_guard lock(state_->mutex);
        state_->inner.lan_advert = LanAdvert{"https://svc.example", "cafe-9", GOOD_KEY, unix_now() + 600};
    }
    asio::co_spawn(io, lan_advert_loop(state_, listener), asio::detached);
    EXPECT_TRUE(test::wait_until([&] { return inner().lan_auto_paired_from == "TEST-DESK"; }, 30s));
    io.stop();
    runner.join();
    EXPECT_EQ(service_->max_in_flight(), 1);
    EXPECT_EQ(service_->key_checks(), 2u);  // the flood's key once, and the fleet key
    EXPECT_EQ(inner().config.auth_token, GOOD_KEY);
    EXPECT_EQ(autostarts_, 1);
}

}  // namespace
}  // namespace tarnevo::engine
