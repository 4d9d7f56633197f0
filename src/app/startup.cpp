#include "app/startup.hpp"

#include "api/frame.hpp"
#include "app/proof_report.hpp"
#include "base/describe.hpp"
#include "base/notify_wait.hpp"
#include "engine/self_update.hpp"
#include "engine/supervisor.hpp"
#include "host/app_window.hpp"
#include "host/console.hpp"
#include "host/crypto.hpp"
#include "host/eviction_proof.hpp"
#include "host/socket_private.hpp"
#include "net/listener.hpp"
#include "state/active_job.hpp"
#include "state/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <thread>

namespace tarnevo::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// One worker per logical processor for the async tasks, plus a pool for work
// that blocks (process waits, probes).
class Runtime {
public:
    Runtime()
        : threads_(std::max(1u, std::thread::hardware_concurrency())),
          io_(static_cast<int>(threads_)),
          work_(asio::make_work_guard(io_)),
          blocking_(threads_) {
        try {
            for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { io_.run(); });
        } catch (...) {
            stop();  // the workers that did start must be joined before the failure travels on
            throw;
        }
    }

    // Pending tasks are dropped at their next suspension point; what runs on
    // the blocking pool is waited for.
    ~Runtime() { stop(); }

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

    // Stops every worker and waits for them; the tasks stay suspended until
    // the runtime is destroyed. Safe to call more than once.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : workers_) {
            if (t.joinable()) t.join();
        }
        blocking_.join();
    }

private:
    unsigned threads_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// Completes on Ctrl-C or when ShutdownNotify fires, whichever comes first.
asio::awaitable<void> await_shutdown_signal(std::shared_ptr<ShutdownNotify> shutdown,
                                            std::shared_ptr<asio::signal_set> interrupt) {
    auto first =
        co_await (shutdown->async_wait(asio::use_awaitable) || interrupt->async_wait(asio::use_awaitable));
    // What else waits for the shutdown (an update that is downloading) hears
    // of a Ctrl-C as it hears of a quit.
    if (first.index() == 1) shutdown->notify_all();
}

// A task's process wait holds a thread of the blocking pool, which the
// runtime joins on its way out; the task dies with the client instead of
// keeping it alive until its time limit.
void end_running_task(AppState& state) {
    std::shared_ptr<ActiveJob> running;
    {
        std::lock_guard slot(state.active_job_mutex);
        running = std::move(state.active_job);
    }
    if (running) (void)running->job->terminate(host::EVICTION_EXIT_CODE);
}

bool has_arg(const std::vector<std::string>& args, std::string_view name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

// Prints the proof; nothing else of the client is built. Returns the exit status.
int run_bench_evict() {
    Result<EvictionProofReport> proof = host::run_eviction_proof(20);
    if (!proof) {
        host::write_stderr(proof.error() + "\n");
        return 1;
    }
    host::write_stdout(write_eviction_proof_json(*proof) + "\n");
    return proof->sla_pass ? 0 : 1;
}

int run_client(Runtime& runtime, const std::vector<std::string>& args) {
    const bool headless = has_arg(args, "--headless") || has_arg(args, "--minimized");

    auto built = build_app_state();
    if (!built) {
        host::write_stderr(built.error() + "\n");
        return 1;
    }
    std::shared_ptr<AppState> state = std::move(*built);
    // Part files a killed client left; another client on this data folder
    // may be downloading into a younger one.
    engine::remove_update_parts(data_folder(*state));
    // Nothing waits for the engine: it runs until the runtime ends.
    auto measure =
        std::make_shared<const engine::MeasureTools>(engine::blocking_measure_tools(runtime.blocking()));
    engine::start_engine(runtime.io(), runtime.blocking(), state, measure);
    // However run_client ends, the engine goes down in order.
    struct StopEngineOnExit {
        Runtime& runtime;
        AppState& state;
        ~StopEngineOnExit() {
            end_running_task(state);
            runtime.stop();
            // A task waiting on the wake notification is held by the state it
            // holds. Firing it now hands each wait to the stopped runtime,
            // which frees them when it goes, instead of leaving them for the
            // notification to free.
            state.wake.notify_all();
        }
    } stop_engine_on_exit{runtime, *state};

    auto auth = std::make_shared<const api::UiAuth>(api::UiAuth{host::uuid_v4_hex()});
    auto shutdown = std::make_shared<ShutdownNotify>();
    auto router =
        std::make_shared<api::Router>(api::build_router(api::HandlerState{state, auth, shutdown, measure}));

    // Registered early: a Ctrl-C that comes before serving starts is kept for it.
    auto interrupt = std::make_shared<asio::signal_set>(runtime.io(), SIGINT);

    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto listener = net::open_listener(runtime.io().get_executor(), loopback, net::PortRebind::not_needed);
    if (!listener) {
        host::write_stderr("bind local UI port: " + listener.error() + "\n");
        return 1;
    }
    tcp::acceptor acceptor = std::move(*listener);
    boost::system::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return 1;

    const std::string url = boot_url(local.port(), auth->token);
    if (!headless) host::open_app_window(url, data_folder(*state));

    auto handler = [router](const net::IncomingRequest& in) -> asio::awaitable<net::Reply> {
        co_return co_await router->handle(in);
    };
    auto report_bug = [state](const std::string& what) {
        append_log(*state, "warn", "Local UI connection failed: " + what);
    };
    auto served = asio::co_spawn(
        asio::make_strand(runtime.io()),
        net::serve_http(std::move(acceptor), handler, await_shutdown_signal(shutdown, interrupt), report_bug),
        asio::use_future);
    try {
        served.get();
    } catch (...) {
        // The outcome of serving does not change the exit status; what ended it goes to the log.
        append_log(*state, "warn", "Local UI stopped: " + describe(std::current_exception()));
    }
    return 0;
}

}  // namespace

std::string boot_url(unsigned short port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/boot?token=" + token;
}

int client_main(const std::vector<std::string>& args) {
    // Checked before anything else: the proof mode builds nothing of the client.
    if (has_arg(args, "--bench-evict")) return run_bench_evict();
    // Before the first connection: a peer that drops a download must cost
    // only that connection.
    host::ignore_broken_pipe_signal();
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (...) {
        host::write_stderr("Failed building the Runtime: " + describe(std::current_exception()) + "\n");
        return 1;
    }
    return run_client(*runtime, args);
}

}  // namespace tarnevo::app
