#include "base/notify_wait.hpp"

#include "support/async.hpp"
#include "support/process_watch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

namespace tarnevo {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// True when the notification won, false when `limit` ran out first.
asio::awaitable<bool> wait_or_timeout(Notify& n, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (n.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

TEST(NotifyTest, WakesEveryWaiterPresentWhenFired) {
    Notify n;
    // Fired from a foreign thread, once both waits are in place.
    std::thread fire_once_both_wait([&] {
        if (test::wait_until([&] { return n.waiter_count() == 2; }, 10s)) n.notify_all();
    });
    auto both_woken = [&]() -> asio::awaitable<int> {
        auto [a, b] = co_await (wait_or_timeout(n, 10s) && wait_or_timeout(n, 10s));
        co_return int(a) + int(b);
    };
    EXPECT_EQ(test::run_async(both_woken()), 2);
    fire_once_both_wait.join();
}

TEST(NotifyTest, StoresNothingForLaterWaiters) {
    Notify n;
    n.notify_all();
    EXPECT_FALSE(test::run_async(wait_or_timeout(n, 50ms)));
}

TEST(NotifyTest, CancelledWaitLeavesNoWaiterBehind) {
    Notify n;
    EXPECT_FALSE(test::run_async(wait_or_timeout(n, 10ms)));
    EXPECT_EQ(n.waiter_count(), 0u);
    n.notify_all();  // nothing left to wake; must not touch the finished wait
}

// A shutdown is remembered: waits that start after it complete at once, any
// number of them and from any firing, and it can be asked for.
TEST(ShutdownNotifyTest, AWaitThatStartsAfterTheFiringCompletesAtOnce) {
    ShutdownNotify shutdown;
    EXPECT_FALSE(shutdown.fired());
    EXPECT_FALSE(test::run_async(wait_or_timeout(shutdown, 10ms)));  // nothing fired yet: the wait waits
    std::thread fire_from_elsewhere([&] { shutdown.notify_all(); });
    fire_from_elsewhere.join();
    EXPECT_TRUE(shutdown.fired());
    auto two_late_waits = [&]() -> asio::awaitable<int> {
        auto [a, b] = co_await (wait_or_timeout(shutdown, 10s) && wait_or_timeout(shutdown, 10s));
        co_return int(a) + int(b);
    };
    EXPECT_EQ(test::run_async(two_late_waits()), 2);
    EXPECT_EQ(shutdown.waiter_count(), 0u);
    shutdown.notify_all();  // a second firing changes nothing
    EXPECT_TRUE(shutdown.fired());
    EXPECT_TRUE(test::run_async(wait_or_timeout(shutdown, 10s)));
}

}  // namespace
}  // namespace tarnevo
