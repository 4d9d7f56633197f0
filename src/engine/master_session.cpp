/*
 * Keeps the desk in touch with the master by running one pass after another. A pass takes a
 * snapshot of the settings, checks the internet, connects, sends the hello and then hands the
 * connection to a Session, and it can stop early at each of these steps. Within a session a reader
 * coroutine passes messages through a channel, while one loop waits on that channel, two timers
 * and the wake signal and handles one event at a time. How the pass ended picks the pause before
 * the next. Shared state is copied out under its mutex, so no lock is held while a coroutine is
 * suspended.
 */
#include "engine/master_session.hpp"

#include "base/notify_wait.hpp"
#include "base/sleep.hpp"
#include "base/spawn.hpp"
#include "cas/store.hpp"
#include "engine/preemption.hpp"
#include "engine/protocol.hpp"
#include "engine/service.hpp"
#include "json/parse.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace tarnevo::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view WAITING_FOR_INTERNET = "Waiting for internet connection\u2026";

// How a pass ended decides the pause before the next one.
enum class PassEnd { wait_or_wake, hello_failed, session_ended };

// What the reader hands the session: a message, or the text of a read error.
struct Frame {
    // Empty only when the read failed, and then error holds the text. A close by the other side is
    // not an error here: it arrives as a message of kind closed.
    std::optional<net::WsIncoming> message;
    std::string error;
};

using FrameChannel = asio::experimental::channel<void(boost::system::error_code, Frame)>;

// A period that does not skip: when the session was busy, the missed firings
// come one after another as soon as it waits again.
class Interval {
public:
    // The first deadline is the moment of construction, so the first wait completes at once and a
    // new session starts with a tick and a heartbeat.
    Interval(const asio::any_io_executor& executor, std::chrono::milliseconds period)
        : timer_(executor), period_(period), next_(Clock::now()) {}

    asio::awaitable<void> wait() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
        // Counts on from the old deadline, not from now. With a 1 s period and a session busy from
        // 0 to 3.5 s, the deadlines at 1, 2 and 3 s fire back to back and the next wait lasts
        // until 4 s. A cancelled wait throws before this line, so its deadline stands and is
        // waited for again.
        next_ += period_;
    }

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    Clock::time_point next_;
};

// Reads ahead by at most one message: while the session runs a task it takes
// nothing from the channel, so the reader, blocked handing over its message,
// reads nothing further either.
asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocket> connection,
                                  std::shared_ptr<FrameChannel> frames) {
    for (;;) {
        auto received = co_await connection->receive();
        Frame frame;
        bool last = !received;
        if (received) {
            last = received->kind == net::WsIncoming::Kind::closed;
            frame.message = std::move(*received);
        } else {
            frame.error = received.error();
        }
        boost::system::error_code ec;
        // The channel is made without a buffer, so this send completes only when the session
        // receives the frame. The error goes into ec instead of being thrown, so a send on a
        // channel that the session has closed ends the reader quietly.
        co_await frames->async_send(boost::system::error_code{}, std::move(frame),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec || last) co_return;
    }
}

// The desk-state decision of one tick. None when nothing is to be sent.
struct TickReport {
    DeskState state = DeskState::player;
    std::string desk_id;
    std::uint64_t idle_secs = 0;
    bool dedicated = false;
    bool changed = false;
};

// Serves one open connection after the hello has gone out. It holds the state and the hooks by
// reference; both belong to the coroutine frame of run_master_session, which outlives each
// session. The state announced in the hello counts as the last one sent, so the first tick does
// not repeat it.
class Session {
public:
    Session(AppState& state, const MasterHooks& hooks, std::shared_ptr<net::WebSocket> connection,
            DeskState hello_state)
        : state_(state),
          hooks_(hooks),
          connection_(std::move(connection)),
          last_sent_state_(hello_state),
          last_sent_at_(Clock::now()) {}

    asio::awaitable<void> serve() {
        auto executor = co_await asio::this_coro::executor;
        auto frames = std::make_shared<FrameChannel>(executor);
        // The reader fails only by value: every outcome travels through the
        // channel. An exception escaping it is a bug, and goes to the log.
        spawn_logged(
            executor, [&state = state_](std::string text) { append_log(state, "warn", std::move(text)); },
            "WebSocket reader", read_frames(connection_, frames));
        Interval heartbeat(executor, hooks_.timings.heartbeat);
        Interval tick(executor, hooks_.timings.tick);
        // A message still held by the reader goes with the connection.
        struct CloseOnExit {
            std::shared_ptr<FrameChannel> frames;
            ~CloseOnExit() { frames->close(); }
        } close_on_exit{frames};

        Due due;
        for (;;) {
            // Events left over from the last wait are handled before waiting again. A new wait
            // starts only when nothing is due, so a kept frame cannot be overwritten by the next
            // one.
            if (!due.any()) {
                co_await (watch_wake(due) || watch_interval(tick, due.tick) ||
                          watch_interval(heartbeat, due.heartbeat) || watch_frames(*frames, due));
            }
            // Checked ahead of the other events. Ending the session here leads run_master_session,
            // after its pause, into a new pass that reads the settings afresh.
            if (due.wake) {
                co_await connection_->close();
                co_return;
            }
            // One event is handled per round, and the exchange clears only that event's flag. If a
            // tick and a frame came in together, the tick runs now and the frame in the next
            // round, without a wait in between.
            if (std::exchange(due.tick, false)) {
                if (!co_await on_tick()) co_return;
            } else if (std::exchange(due.heartbeat, false)) {
                if (!co_await send_heartbeat()) co_return;
            } else if (due.frame) {
                Frame frame = std::move(*due.frame);
                // Moving the frame out leaves the optional engaged, so without the reset the same
                // frame would count as due for ever.
                due.frame.reset();
                if (!co_await on_frame(std::move(frame))) co_return;
            }
        }
    }

private:
    // What has happened and is still to be handled. When one source fires,
    // the waits on the others are cancelled, but one that completed in the
    // same turn is kept here: dropping it would lose a message or a wake.
    struct Due {
        bool wake = false;
        bool tick = false;
        bool heartbeat = false;
        std::optional<Frame> frame;

        bool any() const { return wake || tick || heartbeat || frame.has_value(); }
    };

    asio::awaitable<void> watch_wake(Due& due) {
        co_await state_.wake.async_wait(asio::use_awaitable);
        due.wake = true;
    }

    static asio::awaitable<void> watch_interval(Interval& interval, bool& fired) {
        co_await interval.wait();
        fired = true;
    }

    static asio::awaitable<void> watch_frames(FrameChannel& frames, Due& due) {
        due.frame = co_await frames.async_receive(asio::use_awaitable);
    }

    // False ends the session.
    asio::awaitable<bool> on_tick() {
        // Switching the engine off is noticed here, at the next tick. The pass after this session
        // then finds it disabled and reports the paused state.
        if (!state_.engine_enabled) {
            co_await connection_->close();
            co_return false;
        }
        TickReport report = decide_tick();
        // Only the free state is repeated without a change. With the default timings, a desk that
        // reported free at 10 s and stays free reports again at the first tick at least 30 s
        // later, while a desk in player state stays silent until it changes.
        const bool due = report.state == DeskState::free &&
                         Clock::now() - last_sent_at_ >=
                             std::chrono::duration_cast<Clock::duration>(hooks_.timings.free_repeat);
        if (!report.changed && !due) co_return true;
        const std::string update =
            desk_state_json(cas::list_cached_hashes(state_.cas->root), report.dedicated, report.desk_id,
                            report.idle_secs, report.state);
        if (!(co_await connection_->send_text(update))) co_return false;
        // The shown state, the log and last_sent_state_ follow only after a successful send, so
        // they match what was handed to the connection. A mere repeat skips them and renews just
        // the time of the last report.
        if (report.changed) {
            set_desk_state(state_, report.state);
            append_log(state_, "info",
                       "Desk state -> " + std::string(desk_state_text(report.state)) + " (idle " +
                           std::to_string(report.idle_secs) + "s)");
            last_sent_state_ = report.state;
        }
        last_sent_at_ = Clock::now();
        co_return true;
    }

    // Works out the state from the live settings, so a new threshold or dedicated mode counts from
    // the next tick without a reconnect. With a threshold of 300, 299 idle seconds give player and
    // 300 give free; dedicated mode gives free whatever the idle time.
    TickReport decide_tick() {
        TickReport report;
        bool job_running = false;
        {
            // The slot's lock is let go before the main one is taken, as the
            // lock order wants; ticks run only between tasks, so the slot is
            // empty either way.
            std::lock_guard slot(state_.active_job_mutex);
            job_running = state_.active_job != nullptr;
        }
        std::lock_guard lock(state_.mutex);
        const ClientConfig& config = state_.inner.config;
        if (job_running) {
            report.state = DeskState::rendering;
        } else if (config.dedicated_mode || state_.inner.idle_secs >= config.idle_threshold_secs) {
            report.state = DeskState::free;
        } else {
            report.state = DeskState::player;
        }
        // Copied while the lock is held, because config is a reference into the shared state and
        // the report is used after the lock is gone.
        report.desk_id = config.desk_id;
        report.idle_secs = state_.inner.idle_secs;
        report.dedicated = config.dedicated_mode;
        // Rendering never counts as a change, so a tick does not announce it and last_sent_state_
        // keeps the state from before.
        report.changed = report.state != last_sent_state_ && report.state != DeskState::rendering;
        return report;
    }

    asio::awaitable<bool> send_heartbeat() {
        std::optional<EvictionProofReport> proof;
        {
            std::lock_guard lock(state_.mutex);
            proof = state_.inner.last_proof;
        }
        Status sent = co_await connection_->send_text(heartbeat_json(proof));
        co_return sent.ok();
    }

    // Returns false, which ends the session, on a read error, a close or an answer that could not
    // be sent. Frames that are not text, not JSON, without a type or of an unknown type are
    // skipped, and the session goes on.
    asio::awaitable<bool> on_frame(Frame frame) {
        if (!frame.message) {
            append_log(state_, "warn", "WebSocket error: " + frame.error);
            co_return false;
        }
        const net::WsIncoming& message = *frame.message;
        if (message.kind == net::WsIncoming::Kind::closed) {
            append_log_str(
                state_, "warn",
                "Disconnected from " + std::string(SERVICE_HOST_NAME) + " (reconnecting in 5s)\u2026");
            co_return false;
        }
        if (message.kind != net::WsIncoming::Kind::text) co_return true;
        auto parsed = json::parse(message.payload);
        if (!parsed) co_return true;
        const json::Value& object = parsed.value();
        const auto type = message_type(object);
        if (!type) co_return true;
        std::string answer;
        if (*type == "cancel") {
            preempt_active_job(state_, PreemptReason::cancelled_by_core);
            co_return true;
        } else if (*type == "render_task") {
            // The task runs to its end inside this call, so ticks, heartbeats and further frames
            // wait for it, and its answer goes out before anything else is handled.
            answer = co_await hooks_.run_render(state_, object);
        } else if (*type == "compute_task") {
            answer = co_await hooks_.run_compute(state_, object);
        } else {
            co_return true;
        }
        Status sent = co_await connection_->send_text(std::move(answer));
        co_return sent.ok();
    }

    AppState& state_;
    const MasterHooks& hooks_;
    std::shared_ptr<net::WebSocket> connection_;
    DeskState last_sent_state_;
    Clock::time_point last_sent_at_;
};

// Makes one attempt from settings to served session. The copies taken under the lock serve the
// whole pass, so a changed address or desk id reaches the hello only in a later pass.
asio::awaitable<PassEnd> one_pass(AppState& state, const MasterHooks& hooks) {
    ClientConfig config;
    HardwareInfo hardware;
    bool enabled = false;
    {
        std::lock_guard lock(state.mutex);
        enabled = state.engine_enabled;
        config = state.inner.config;
        hardware = state.inner.hardware;
    }
    if (!enabled || config.auth_token.empty()) {
        // A desk without a token shows as disconnected even when the engine is also switched off;
        // paused is for a signed-in desk.
        set_ws_state(state, config.auth_token.empty() ? WsState::disconnected : WsState::paused,
                     DeskState::paused);
        co_return PassEnd::wait_or_wake;
    }
    if (!co_await hooks.check_internet(state)) {
        set_ws_error(state, std::string(WAITING_FOR_INTERNET), DeskState::paused);
        co_return PassEnd::wait_or_wake;
    }

    const std::string url = master_url_from(config.api_url);
    set_ws_state_clearing_error(state, WsState::connecting);
    auto connection = co_await hooks.connect(url);
    if (!connection) {
        set_ws_error(state, "Connection failed: " + connection.error());
        append_log(state, "warn", "Could not connect to " + url + ": " + connection.error());
        co_return PassEnd::wait_or_wake;
    }

    const std::uint64_t idle = hooks.hello_idle_secs();
    // The same rule as in decide_tick, but with an idle time asked for at this moment instead of
    // the stored one.
    const DeskState hello_state =
        config.dedicated_mode || idle >= config.idle_threshold_secs ? DeskState::free : DeskState::player;
    const std::string hello =
        master_hello_json(config, hardware, idle, hello_state, cas::list_cached_hashes(state.cas->root));
    if (Status sent = co_await (*connection)->send_text(hello); !sent) {
        append_log(state, "warn", "WebSocket handshake send failed: " + sent.error());
        co_return PassEnd::hello_failed;
    }
    // Connected is shown only once the hello has been sent; until then the state stays at
    // connecting.
    set_ws_state_clearing_error(state, WsState::connected, hello_state);
    append_log(state, "ok",
               "Connected to " + url + " as cafe '" + config.cafe_id + "' / desk '" + config.desk_id + "' (" +
                   std::string(desk_state_text(hello_state)) + ").");
    co_await hooks.refresh_status(state);

    Session session(state, hooks, *connection, hello_state);
    co_await session.serve();
    set_ws_reconnecting(state);
    co_return PassEnd::session_ended;
}

}  // namespace

std::string master_url_from(std::string_view api_url) {
    while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
    if (api_url.starts_with("https://")) return "wss://" + std::string(api_url.substr(8)) + "/ws/master";
    if (api_url.starts_with("http://")) return "ws://" + std::string(api_url.substr(7)) + "/ws/master";
    return "wss://" + std::string(api_url) + "/ws/master";
}

asio::awaitable<void> run_master_session(std::shared_ptr<AppState> state, MasterHooks hooks) {
    for (;;) {
        const PassEnd end = co_await one_pass(*state, hooks);
        switch (end) {
            case PassEnd::wait_or_wake: {
                // This pause ends early on a wake, so a change that signals one is picked up
                // without sitting out the full time. The two other pauses are plain sleeps that do
                // not listen for it.
                asio::steady_timer timer(co_await asio::this_coro::executor, hooks.timings.wait_or_wake);
                co_await (state->wake.async_wait(asio::use_awaitable) ||
                          timer.async_wait(asio::use_awaitable));
                break;
            }
            case PassEnd::hello_failed:
                co_await sleep_for(hooks.timings.after_hello_failed);
                break;
            case PassEnd::session_ended:
                co_await sleep_for(hooks.timings.after_session);
                break;
        }
    }
}

}  // namespace tarnevo::engine
