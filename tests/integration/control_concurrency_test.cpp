// Many local requests at once while tasks are being preempted from another
// thread: nothing deadlocks, and every job is counted exactly once.

#include "api/control.hpp"
#include "base/notify_wait.hpp"
#include "engine/preemption.hpp"
#include "net/http_server.hpp"
#include "state/active_job.hpp"
#include "support/fake_job.hpp"
#include "support/http_client.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Eight client threads toggle the engine and read its state through a real server run by four
// threads, while the preempter thread fills the job slot 200 times. A toggle or the preempter may
// end a given job, so the per-job termination counts are checked against both the state's counter
// and the number of jobs.
TEST(ControlConcurrencyTest, TogglesStatesAndPreemptionsInterleave) {
    test::TempDir dir;
    auto state = test::make_state(dir.path());
    auto shutdown = std::make_shared<ShutdownNotify>();
    const std::string token = "0123456789abcdef0123456789abcdef";
    auto router = std::make_shared<api::Router>(api::build_router(api::HandlerState{
        state, std::make_shared<const api::UiAuth>(api::UiAuth{token}), shutdown, nullptr}));

    asio::io_context io;
    // Port 0 lets the system choose a free port, which must be read back before the acceptor is
    // moved into the server. The acceptor already listens here, so clients may connect before a
    // worker accepts.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    auto served = asio::co_spawn(asio::make_strand(io),
                                 net::serve_http(
                                     std::move(acceptor),
                                     [router](const net::IncomingRequest& in) -> asio::awaitable<net::Reply> {
                                         co_return co_await router->handle(in);
                                     },
                                     shutdown->async_wait(asio::use_awaitable), [](const std::string&) {}),
                                 asio::use_future);
    std::vector<std::thread> workers;
    // The server coroutine is spawned before the workers start, since run() returns at once when
    // the context has no work.
    for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

    // One thread keeps a job in the slot and preempts it, as the idle watch would.
    constexpr int JOBS = 200;
    std::vector<std::shared_ptr<test::FakeJob>> jobs;
    std::thread preempter([&] {
        for (int i = 0; i < JOBS; ++i) {
            auto job = std::make_shared<test::FakeJob>();
            // The list keeps each job alive after it leaves the slot. Only the preempter touches
            // it until the join, so it needs no lock.
            jobs.push_back(job);
            {
                // The lock covers only the store, so a toggle may take the job before the call
                // below does.
                std::lock_guard lock(state->active_job_mutex);
                state->active_job = std::make_shared<ActiveJob>(ActiveJob{job});
            }
            engine::preempt_active_job(*state, engine::PreemptReason::player_input_detected);
        }
    });

    std::vector<std::future<void>> clients;
    for (int c = 0; c < 8; ++c) {
        clients.push_back(std::async(std::launch::async, [&, c] {
            for (int i = 0; i < 15; ++i) {
                // Even clients begin by enabling and odd ones by disabling, so opposite toggles
                // meet: 60 of the 120 disable.
                const bool enable = (i + c) % 2 == 0;
                auto toggled = test::http_request(
                    port, http::verb::post, "/local/toggle",
                    {{"x-tarnevo-local-token", token}, {"Content-Type", "application/json"}},
                    enable ? R"({"enabled":true})" : R"({"enabled":false})");
                EXPECT_EQ(toggled.result(), http::status::ok);
                auto snapshot = test::http_request(port, http::verb::get, "/local/state",
                                                   {{"x-tarnevo-local-token", token}});
                EXPECT_EQ(snapshot.result(), http::status::ok);
            }
        }));
    }
    for (auto& f : clients) f.get();
    preempter.join();

    int terminations = 0;
    for (const auto& job : jobs) {
        // This bound keeps a job ended twice from hiding a missed one in the sum.
        EXPECT_LE(job->terminations, 1);
        terminations += job->terminations;
    }
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->inner.preemptions, static_cast<std::uint64_t>(terminations));
    }
    EXPECT_EQ(terminations, JOBS)
        << "the preempter's own call finds every job the toggles did not take first";

    // The workers must still be running here, because the server finishes on them; stopping the
    // context first would leave the future unready.
    shutdown->notify_all();
    EXPECT_EQ(served.wait_for(30s), std::future_status::ready);
    io.stop();
    for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace tarnevo
