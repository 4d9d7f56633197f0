#include "base/blocking.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace tarnevo
