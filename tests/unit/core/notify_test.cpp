/*
 * Checks that a notification wakes the coroutines waiting at that moment, is not remembered for
 * later ones, and that a cancelled wait removes its registration. The tests race a wait against a
 * timer through wait_or_timeout, and waiter_count shows how many waits are registered.
 */
#include "core/notify.hpp"

#include "support/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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
    // The || operator finishes with whichever wait succeeds first and cancels the other. Index 0
    // is the left operand, the notification.
    auto r = co_await (n.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

TEST(NotifyTest, WakesEveryWaiterPresentWhenFired) {
    Notify n;
    auto body = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto a = asio::co_spawn(ex, wait_or_timeout(n, 10s), asio::use_awaitable);
        auto b = asio::co_spawn(ex, wait_or_timeout(n, 10s), asio::use_awaitable);
        auto both = a && b;
        // Fire only once both waits are registered.
        asio::steady_timer poll(ex);
        auto fire = [&]() -> asio::awaitable<void> {
            // Each timer wait suspends this coroutine, which gives the two waiters their turn to
            // run and register. Firing earlier would lose the wake-up, and they would run into
            // their 10 s limit.
            while (n.waiter_count() < 2) {
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            // Joining at once keeps n and the captured reference alive for as long as the thread
            // uses them.
            std::thread([&] { n.notify_all(); }).join();  // from a foreign thread
        };
        auto [woke_a, woke_b] = co_await (std::move(both) && fire());
        co_return int(woke_a) + int(woke_b);
    };
    EXPECT_EQ(test::run_async(body()), 2);
}

TEST(NotifyTest, StoresNothingForLaterWaiters) {
    Notify n;
    // Fired with nobody waiting, so the wait that follows must run out its 50 ms.
    n.notify_all();
    EXPECT_FALSE(test::run_async(wait_or_timeout(n, 50ms)));
}

TEST(NotifyTest, CancelledWaitLeavesNoWaiterBehind) {
    Notify n;
    EXPECT_FALSE(test::run_async(wait_or_timeout(n, 10ms)));
    EXPECT_EQ(n.waiter_count(), 0u);
    n.notify_all();  // nothing left to wake; must not touch the finished wait
}

}  // namespace
}  // namespace tarnevo
