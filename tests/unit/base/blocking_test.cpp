#include "base/blocking.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnevo {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(RunBlockingTest, GivesTheResultOrTheTextOfWhatTheWorkThrew) {
    boost::asio::thread_pool pool(1);
    const auto run = [&](auto work) { return test::run_async(run_blocking(pool, std::move(work))); };

    const Result<int> answered = run([] { return 42; });
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(*answered, 42);

    const Result<int> failed = run([]() -> int { throw std::runtime_error("probe crashed"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "probe crashed");

    const Result<int> odd = run([]() -> int { throw 7; });
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "unknown exception");

    // A failure the work returns stays the work's own, apart from one it threw.
    const Result<Result<int>> refused = run([]() -> Result<int> { return fail("no such file"); });
    ASSERT_TRUE(refused.ok()) << refused.error();
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error(), "no such file");
    pool.join();
}

TEST(RunBlockingTest, ANamedTaskTellsHowItEnded) {
    boost::asio::thread_pool pool(1);
    const auto run = [&](auto work) { return test::run_async(run_blocking_task(pool, std::move(work))); };

    const Result<int> answered = run([] { return 42; });
    ASSERT_TRUE(answered.ok()) << answered.error();

    const struct {
        std::function<int()> work;
        std::string ending;  // after "task N"
    } cases[] = {
        {[]() -> int { throw std::runtime_error("no \"GPU\"\n"); },
         R"( panicked with message "no \"GPU\"\n")"},
        {[]() -> int { throw 7; }, " panicked"},
        {[]() -> int { throw boost::system::system_error(boost::asio::error::operation_aborted); },
         " was cancelled"},
    };
    std::string earlier;
    for (const auto& c : cases) {
        const Result<int> failed = run(c.work);
        ASSERT_FALSE(failed.ok());
        const std::string& text = failed.error();
        ASSERT_TRUE(text.starts_with("task ")) << text;
        EXPECT_TRUE(text.ends_with(c.ending)) << text;
        const std::string number = text.substr(5, text.size() - 5 - c.ending.size());
        EXPECT_FALSE(number.empty());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << text;
        EXPECT_NE(number, earlier) << "two tasks share a number";
        earlier = number;
    }
    pool.join();
}

// The caller is cancelled while the work blocks: the work is told to stop,
// and the caller resumes only after it has returned.
TEST(RunBlockingTest, ACancelledCallerStopsTheWorkAndWaitsForIt) {
    boost::asio::thread_pool pool(1);
    std::promise<void> stop_called;
    std::shared_future<void> stopped = stop_called.get_future().share();
    std::atomic<int> stops{0};
    std::atomic<bool> returned{false};
    const auto stop = [&] {
        if (stops++ == 0) stop_called.set_value();
    };
    const auto blocks_until_stopped = [&] {
        const bool told = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        returned = true;
        return told;
    };

    // Not cancelled: the work runs its course and is never told to stop.
    const Result<int> answered = test::run_async(run_blocking_stoppable(
        pool, [] { return 42; }, stop));
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(*answered, 42);
    EXPECT_EQ(stops, 0);

    bool returned_at_resume = false;
    auto race = [&]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer now(co_await boost::asio::this_coro::executor,
                                      std::chrono::steady_clock::now());
        auto first = co_await (run_blocking_stoppable(pool, blocks_until_stopped, stop) ||
                               now.async_wait(boost::asio::use_awaitable));
        returned_at_resume = returned;
        co_return first.index();
    };
    EXPECT_EQ(test::run_async(race()), 1u);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(returned_at_resume);
    pool.join();
}

// The caller is cancelled after the work has returned, while its resumption
// is on the way, and is gone before the pool turns to the cancellation. The
// pool must hold nothing of the caller's by then: a cancellation handed to it
// would reach into the caller's cancellation slot after that slot is gone
// (AddressSanitizer tells).
TEST(RunBlockingTest, ACancelledCallerLeavesThePoolNothingOfItsOwn) {
    using Work = std::function<int()>;
    using Runner = std::function<boost::asio::awaitable<Result<int>>(boost::asio::thread_pool&, Work)>;
    const Runner runners[] = {
        [](boost::asio::thread_pool& pool, Work work) { return run_blocking(pool, std::move(work)); },
        [](boost::asio::thread_pool& pool, Work work) { return run_blocking_task(pool, std::move(work)); },
    };
    for (const Runner& runner : runners) {
        boost::asio::thread_pool pool(1);   // one thread: what is posted to it runs in order
        boost::asio::io_context caller_io;  // run by this thread alone, only when the test says
        auto cancellation = std::make_unique<boost::asio::cancellation_signal>();
        std::promise<void> released, pool_passed, caller_gone;
        std::shared_future<void> release = released.get_future().share();
        std::optional<Result<int>> result;
        auto caller = [&]() -> boost::asio::awaitable<void> {
            result = co_await runner(pool, [&release] {
                release.wait_for(std::chrono::seconds(60));
                return 42;
            });
        };
        boost::asio::co_spawn(
            caller_io, caller,
            boost::asio::bind_cancellation_slot(cancellation->slot(), [](std::exception_ptr) {}));
        caller_io.poll();  // the caller hands the work to the pool
        // Queued on the caller's context ahead of its resumption.
        boost::asio::post(caller_io, [&] { cancellation->emit(boost::asio::cancellation_type::all); });
        released.set_value();
        // Once the pool has run a task posted by a task of its own, the work
        // and the resumption it sends to the caller are behind it.
        auto passed = pool_passed.get_future();
        boost::asio::post(pool, [&] { boost::asio::post(pool, [&] { pool_passed.set_value(); }); });
        ASSERT_EQ(passed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The pool stays busy until the caller is gone.
        auto gone = caller_gone.get_future();
        boost::asio::post(pool, [&gone] { gone.wait_for(std::chrono::seconds(60)); });

        caller_io.run();       // the cancellation, then the caller resumes and ends
        cancellation.reset();  // and its slot goes with it
        caller_gone.set_value();
        pool.join();
        ASSERT_TRUE(result && result->ok()) << (result ? result->error() : "no result");
        EXPECT_EQ(**result, 42);
    }
}

}  // namespace
}  // namespace tarnevo
