// The master session against an in-memory connection: what the desk sends,
// when, and how it reacts to what the master sends and to the connection
// failing. The real WebSocket clients have their own tests.

#include "engine/master_session.hpp"
#include "engine/preemption.hpp"
#include "engine/protocol.hpp"
#include "state/active_job.hpp"
#include "support/fake_job.hpp"
#include "support/process_watch.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace tarnevo::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = net::WsIncoming::Kind;

struct Scripted {
    std::optional<net::WsIncoming> message;
    std::string error;
};

// One connection as the master's end sees it: what the desk sent, and a
// queue of what it will receive.
class FakeLink final : public net::WebSocket {
public:
    explicit FakeLink(const asio::any_io_executor& executor) : incoming_(executor, 64) {}

    asio::awaitable<Result<net::WsIncoming>> receive() override {
        boost::system::error_code ec;
        Scripted next = co_await incoming_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("connection dropped");
        if (!next.message) co_return fail(next.error);
        co_return *next.message;
    }

    asio::awaitable<Status> send_text(std::string text) override {
        std::lock_guard lock(mutex_);
        if (fail_sends_) co_return fail("broken pipe");
        sent_.push_back(std::move(text));
        co_return Status{};
    }

    asio::awaitable<void> close() override {
        {
            std::lock_guard lock(mutex_);
            closed_by_desk_ = true;
        }
        // The master answers a Close with its own.
        push(Kind::closed);
        co_return;
    }

    void push(Kind kind, std::string payload = "") {
        incoming_.try_send(boost::system::error_code{},
                           Scripted{net::WsIncoming{kind, std::move(payload)}, ""});
    }
    void push_error(std::string text) {
        incoming_.try_send(boost::system::error_code{}, Scripted{std::nullopt, std::move(text)});
    }

    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    bool closed_by_desk() const {
        std::lock_guard lock(mutex_);
        return closed_by_desk_;
    }
    // The connection is gone: a pending receive fails.
    void drop() { incoming_.close(); }

    void fail_sends() {
        std::lock_guard lock(mutex_);
        fail_sends_ = true;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code, Scripted)> incoming_;
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    bool closed_by_desk_ = false;
    bool fail_sends_ = false;
};

// Generous: sanitizer builds on a busy machine are slow, and a pass costs nothing.
bool eventually(const std::function<bool()>& condition) {
    return test::wait_until(condition, 20s);
}

std::size_t count_of(const std::vector<std::string>& sent, std::string_view type) {
    const std::string tag = "\"t\":\"" + std::string(type) + "\"";
    return static_cast<std::size_t>(std::count_if(
        sent.begin(), sent.end(), [&](const std::string& s) { return s.find(tag) != std::string::npos; }));
}

class MasterSession : public ::testing::Test {
protected:
    MasterSession() : state(test::make_state(dir.path())) {
        state->inner.config.auth_token = "tarnevo_sk_test";
        state->inner.config.api_url = "http://service.test/";
        state->inner.config.master_id = "m-1";
        state->engine_enabled = true;
        hooks.connect = [this](std::string url) -> asio::awaitable<Result<std::shared_ptr<net::WebSocket>>> {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            if (refuse_connections) co_return fail("connection refused");
            auto link = std::make_shared<FakeLink>(co_await asio::this_coro::executor);
            if (waiting_at_connect) link->push(Kind::text, *waiting_at_connect);
            links.push_back(link);
            co_return std::shared_ptr<net::WebSocket>(link);
        };
        hooks.check_internet = [this](AppState&) -> asio::awaitable<bool> { co_return online.load(); };
        hooks.refresh_status = [this](AppState&) -> asio::awaitable<void> {
            ++refreshes;
            co_return;
        };
        hooks.run_render = [this](AppState&, const json::Value& message) -> asio::awaitable<std::string> {
            ++renders;
            const RenderTask task = read_render_task(message);
            co_return to_json(RenderFail{task.attempt, task.desk_id, "blender_not_installed", task.task_id});
        };
        hooks.run_compute = [](AppState&, const json::Value&) -> asio::awaitable<std::string> {
            co_return "{}";
        };
        hooks.hello_idle_secs = [this] { return hello_idle.load(); };
        hooks.timings = MasterTimings{50ms, 50ms, 50ms, 10ms, 200ms, 300ms};
    }

    ~MasterSession() override {
        // Readers wait in their links; end them so nothing is left suspended.
        // Whatever a session is in the middle of when the context stops is
        // freed with the context.
        {
            std::lock_guard lock(mutex);
            refuse_connections = true;
            for (auto& link : links) link->drop();
        }
        io.stop();
        for (auto& t : threads) t.join();
        // A session waiting on the wake notification is held by the state it
        // holds; firing it hands the wait to the stopped context, which frees it.
        state->wake.notify_all();
    }

    void start() {
        asio::co_spawn(asio::make_strand(io), run_master_session(state, hooks), asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    std::shared_ptr<FakeLink> link(std::size_t n) {
        std::lock_guard lock(mutex);
        return n < links.size() ? links[n] : nullptr;
    }
    std::size_t link_count() {
        std::lock_guard lock(mutex);
        return links.size();
    }
    std::string ws_state() {
        std::lock_guard lock(state->mutex);
        return std::string(ws_state_text(state->inner.ws_state));
    }
    std::vector<LogEntry> logs() {
        std::lock_guard lock(state->mutex);
        return state->inner.logs.entries();
    }
    std::size_t logs_with(std::string_view text) {
        auto all = logs();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogEntry& e) {
            return e.msg.find(text) != std::string::npos;
        }));
    }
    // Waits for the first session to be up and its opening messages out.
    // None when it did not come up; callers assert on that before looking inside.
    std::shared_ptr<FakeLink> connected() {
        if (!eventually([&] { return link(0) && count_of(link(0)->sent(), "heartbeat") >= 1; }))
            return nullptr;
        return link(0);
    }
    std::string first_url() {
        std::lock_guard lock(mutex);
        return urls.empty() ? "" : urls[0];
    }

    test::TempDir dir;
    std::shared_ptr<AppState> state;
    MasterHooks hooks;
    asio::io_context io;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<FakeLink>> links;
    bool refuse_connections = false;
    std::optional<std::string> waiting_at_connect;  // a message the master sent before the hello
    std::atomic<bool> online{true};
    std::atomic<int> refreshes{0};
    std::atomic<int> renders{0};
    std::atomic<std::uint64_t> hello_idle{0};
};

TEST_F(MasterSession, HelloGoesFirstThenAHeartbeatWithTheLastProof) {
    EvictionProofReport proof;
    proof.p99_ms = 12.01;
    state->inner.last_proof = proof;
    start();
    auto first = connected();
    ASSERT_TRUE(first);

    const auto sent = first->sent();
    EXPECT_EQ(
        sent[0],
        R"({"cafe_id":"my-cafe","ceiling_w":350,"desks":[{"arch":"sm_86","blender":"none","cached_assets":[],)"
        R"("cycles_backend":"OPTIX","dedicated":false,"desk_id":"TEST-DESK","engines":["blender"],)"
        R"("gpu":"Unknown GPU","idle_secs":0,"state":"player","vram_mb":8192}],"key":"tarnevo_sk_test",)"
        R"("master_id":"m-1","t":"master_hello"})");
    EXPECT_EQ(sent[1],
              R"({"energy_wh":0,"ocp_events":0,"preempt_p99_ms":13,"t":"heartbeat","tariff":"gunduz"})");
    EXPECT_EQ(first_url(), "ws://service.test/ws/master");
    EXPECT_EQ(ws_state(), "connected");
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(
        logs_with("Connected to ws://service.test/ws/master as cafe 'my-cafe' / desk 'TEST-DESK' (player)."),
        1u);
    // Nothing changed since the hello, so no desk state went out. Ticks come
    // before a heartbeat that falls due with them, so by the second heartbeat,
    // a heartbeat period after the first, the session has ticked many times.
    ASSERT_TRUE(eventually([&] { return count_of(first->sent(), "heartbeat") >= 2; }));
    EXPECT_EQ(count_of(first->sent(), "desk_state"), 0u);
}

TEST_F(MasterSession, DeskStateGoesOutOnChangeAndRepeatsWhileFree) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    {
        std::lock_guard lock(state->mutex);
        state->inner.idle_secs = state->inner.config.idle_threshold_secs;  // exactly the threshold is free
    }
    ASSERT_TRUE(eventually([&] { return count_of(first->sent(), "desk_state") >= 1; }));
    const auto sent = first->sent();
    const auto update = std::find_if(sent.begin(), sent.end(), [](const std::string& s) {
        return s.find("desk_state") != std::string::npos;
    });
    EXPECT_EQ(
        *update,
        R"({"cached_assets":[],"dedicated":false,"desk_id":"TEST-DESK","idle_secs":180,"state":"free","t":"desk_state"})");
    // The session logs the change once the message has gone out, so the line
    // may come a moment after the message is seen here.
    ASSERT_TRUE(eventually([&] { return logs_with("Desk state -> free (idle 180s)") >= 1u; }));
    EXPECT_EQ(logs_with("Desk state -> free (idle 180s)"), 1u);
    // Still free: repeated on its period, without a new log line.
    ASSERT_TRUE(eventually([&] { return count_of(first->sent(), "desk_state") >= 3; }));
    EXPECT_EQ(logs_with("Desk state -> "), 1u);
}

// Jobs come and go in the active-job slot, half of them ended by a
// preemption (which holds the slot's lock while it takes the main one),
// while the session ticks every millisecond and reports "free" on each tick
// that finds the slot empty. Every site takes the slot's lock before the main
// one, so none waits on another; builds with assertions check that order on
// every lock, so a tick that broke it would stop the test at its first tick.
TEST_F(MasterSession, TicksRunWhileJobsComeAndGo) {
    hooks.timings.tick = 1ms;
    hooks.timings.free_repeat = 0ms;
    state->inner.idle_secs = state->inner.config.idle_threshold_secs;
    start();
    auto first = connected();
    ASSERT_TRUE(first);

    const std::size_t target = count_of(first->sent(), "desk_state") + 50;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint64_t preempted = 0;
    while (count_of(first->sent(), "desk_state") < target && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 20; ++i) {
            auto job = std::make_shared<test::FakeJob>();
            {
                std::lock_guard slot(state->active_job_mutex);
                state->active_job = std::make_shared<ActiveJob>(ActiveJob{job});
            }
            if (i % 2 == 0) {
                preempt_active_job(*state, PreemptReason::player_input_detected);
                ++preempted;
                EXPECT_EQ(job->terminations, 1);
            } else {
                std::lock_guard slot(state->active_job_mutex);  // as a runner lets go after its wait
                state->active_job.reset();
            }
            std::this_thread::yield();
        }
    }
    EXPECT_GE(count_of(first->sent(), "desk_state"), target) << "the session stopped ticking";
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->inner.preemptions, preempted);
}

TEST_F(MasterSession, TasksAreAnsweredOnceAndMalformedFramesIgnored) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    for (const char* junk : {"not json", "[1,2]", R"({"t":5})", R"({"task_id":"x"})",
                             R"({"t":"Render_task"})", R"({"t":"render_task "})", R"({"t":"cancel"})"}) {
        first->push(Kind::text, junk);
    }
    first->push(Kind::binary, R"({"t":"render_task"})");
    first->push(Kind::text, R"({"t":"render_task","task_id":"task-1","attempt":4294967297})");

    ASSERT_TRUE(eventually([&] { return count_of(first->sent(), "render_fail") == 1; }));
    EXPECT_EQ(renders, 1);
    const auto sent = first->sent();
    EXPECT_NE(
        std::find(
            sent.begin(), sent.end(),
            R"({"attempt":1,"desk_id":"DESK-01","reason":"blender_not_installed","t":"render_fail","task_id":"task-1"})"),
        sent.end());
    EXPECT_EQ(ws_state(), "connected");
    EXPECT_EQ(state->inner.preemptions, 0u);  // a cancel between tasks finds nothing to stop
}

// The first tick, the first heartbeat and a message that was already waiting
// all fall due in the session's first turn; each must be handled.
TEST_F(MasterSession, NothingThatFallsDueTogetherIsLost) {
    hooks.timings.heartbeat = 60s;
    waiting_at_connect = R"({"t":"render_task","task_id":"early"})";
    start();
    ASSERT_TRUE(eventually([&] {
        return link(0) && count_of(link(0)->sent(), "render_fail") == 1 &&
               count_of(link(0)->sent(), "heartbeat") == 1;
    }));
}

TEST_F(MasterSession, AClosedConnectionIsLoggedOnceAndReconnected) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    first->push(Kind::closed);

    ASSERT_TRUE(eventually([&] { return link_count() >= 2; }));
    EXPECT_EQ(logs_with("Disconnected from tarnevo.studio (reconnecting in 5s)\u2026"), 1u);
    ASSERT_TRUE(eventually([&] { return count_of(link(1)->sent(), "master_hello") == 1; }));
}

TEST_F(MasterSession, AReadErrorIsLoggedWithItsText) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    first->push_error("frame too big");

    ASSERT_TRUE(eventually([&] { return link_count() >= 2; }));
    EXPECT_EQ(logs_with("WebSocket error: frame too big"), 1u);
}

TEST_F(MasterSession, TheWakeNotificationClosesTheSession) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    // Only a wait that exists when the notification fires sees it, and the
    // session is between waits now and then (every tick), so it is fired
    // until the session has seen it.
    ASSERT_TRUE(eventually([&] {
        state->wake.notify_all();
        return first->closed_by_desk();
    }));
    ASSERT_TRUE(eventually([&] { return link_count() >= 2; }));
    EXPECT_EQ(logs_with("Disconnected from"), 0u);
}

TEST_F(MasterSession, PausingTheEngineClosesAtTheNextTickAndParksTheDesk) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    state->engine_enabled = false;

    ASSERT_TRUE(eventually([&] { return first->closed_by_desk(); }));
    ASSERT_TRUE(eventually([&] { return ws_state() == "paused"; }));
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(desk_state_text(state->inner.desk_state), "paused");
}

TEST_F(MasterSession, FailedAttemptsSayWhyAndRetry) {
    online = false;
    start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(state->mutex);
        return state->inner.ws_error == std::optional<std::string>("Waiting for internet connection\u2026");
    }));
    EXPECT_EQ(ws_state(), "error");
    EXPECT_EQ(link_count(), 0u);

    {
        std::lock_guard lock(mutex);
        refuse_connections = true;
    }
    online = true;
    ASSERT_TRUE(eventually([&] {
        return logs_with("Could not connect to ws://service.test/ws/master: connection refused") >= 2;
    }));
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->inner.ws_error, std::optional<std::string>("Connection failed: connection refused"));
}

TEST_F(MasterSession, ASignedOutDeskDoesNotConnect) {
    state->inner.config.auth_token.clear();
    // Not what a signed-out pass writes: "disconnected" then shows a pass has run.
    state->inner.ws_state = WsState::connecting;
    // Shared: the session may still try a connection while the fixture ends.
    auto signed_out_connects = std::make_shared<std::atomic<int>>(0);
    hooks.connect = [this, signed_out_connects, connect = hooks.connect](
                        std::string url) -> asio::awaitable<Result<std::shared_ptr<net::WebSocket>>> {
        {
            std::lock_guard lock(state->mutex);
            if (state->inner.config.auth_token.empty()) ++*signed_out_connects;
        }
        co_return co_await connect(std::move(url));
    };
    start();
    ASSERT_TRUE(eventually([&] { return ws_state() == "disconnected" || *signed_out_connects > 0; }));
    ASSERT_EQ(*signed_out_connects, 0);
    // Signing in is the barrier: the session connects on the pass after it,
    // so every signed-out pass before has had its chance to connect.
    {
        std::lock_guard lock(state->mutex);
        state->inner.config.auth_token = "tarnevo_sk_test";
    }
    ASSERT_TRUE(connected());
    EXPECT_EQ(*signed_out_connects, 0);
    EXPECT_EQ(link_count(), 1u);
}

TEST(MasterUrl, SchemeAndTrailingSlashes) {
    struct Case {
        const char* api_url;
        const char* url;
    };
    for (const Case& c : {Case{"https://tarnevo.studio///", "wss://tarnevo.studio/ws/master"},
                          Case{"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/master"},
                          Case{"tarnevo.studio", "wss://tarnevo.studio/ws/master"},
                          Case{"HTTPS://X", "wss://HTTPS://X/ws/master"}, Case{"", "wss:///ws/master"}}) {
        EXPECT_EQ(master_url_from(c.api_url), c.url) << c.api_url;
    }
}

}  // namespace
}  // namespace tarnevo::engine
