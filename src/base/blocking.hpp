#pragma once
// Running blocking work (process waits, probes, tool runs) off the worker
// threads: the caller's coroutine waits without holding a worker and resumes
// on its own executor.

#include "base/describe.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnevo {

namespace detail {

// The work's result, or what it threw. The pool's task gets no cancellation
// slot: it could not end `work` anyway, and a slot handed to it would let the
// pool reach into the caller's cancellation state after the caller has
// resumed and gone (a cancellation that comes while the completion is on its
// way is run on the pool later).
template <class Work>
boost::asio::awaitable<std::pair<std::optional<std::invoke_result_t<Work&>>, std::exception_ptr>> run_on_pool(
    boost::asio::thread_pool& pool, Work& work) {
    std::optional<std::invoke_result_t<Work&>> out;
    std::exception_ptr thrown;
    // (A named token: g++ 12 mishandles temporaries among the arguments of
    // a call that is co_awaited.)
    auto without_slot =
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    try {
        // `out` and `work` outlive the pool's use of them: this frame stays suspended until it is done.
        co_await boost::asio::co_spawn(
            pool,
            [&]() -> boost::asio::awaitable<void> {
                out.emplace(work());
                co_return;
            },
            std::move(without_slot));
    } catch (...) {
        thrown = std::current_exception();
    }
    co_return std::pair{std::move(out), thrown};
}

}  // namespace detail

// The result of `work()` run on `pool`, or, when the work threw, a failure
// carrying the exception's text.
template <class Work>
boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> run_blocking(boost::asio::thread_pool& pool,
                                                                         Work work) {
    auto [out, thrown] = co_await detail::run_on_pool(pool, work);
    if (!out) co_return fail(describe(thrown));
    co_return std::move(*out);
}

// Like `run_blocking`, for work that can be told to end early: a
// cancellation of the awaiting coroutine calls a copy of `stop` on that
// coroutine's executor while `work` runs on. The coroutine resumes only once
// `work` has returned, so nothing `work` uses goes away under it. (`stop` is
// taken by reference: g++ 12 destroys an argument of a co_awaited call
// twice when its destructor does something, as a lambda holding a
// shared_ptr's does.)
template <class Work, class Stop>
boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> run_blocking_stoppable(
    boost::asio::thread_pool& pool, Work work, const Stop& stop) {
    const boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot slot = caller.slot();
    if (slot.is_connected()) {
        slot.assign([stop](boost::asio::cancellation_type) { stop(); });
    }
    // The pool's task takes no slot (detail::run_on_pool), so `stop` stays
    // in the caller's until the wait's completion clears it again.
    auto [out, thrown] = co_await detail::run_on_pool(pool, work);
    if (!out) co_return fail(describe(thrown));
    co_return std::move(*out);
}

// A number for each blocking task that is reported by name, unique in the process.
std::uint64_t next_blocking_task_number();

// How a blocking task that ended without a result is named to whoever asked
// for it: "task 7 was cancelled", "task 7 panicked with message \"why\"" or
// "task 7 panicked" (something other than a standard exception was thrown).
std::string blocking_task_failure(std::uint64_t task, std::exception_ptr thrown);

// Like `run_blocking`, with the failure told as `blocking_task_failure` does.
template <class Work>
boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> run_blocking_task(boost::asio::thread_pool& pool,
                                                                              Work work) {
    const std::uint64_t task = next_blocking_task_number();
    auto [out, thrown] = co_await detail::run_on_pool(pool, work);
    if (!out) co_return fail(blocking_task_failure(task, thrown));
    co_return std::move(*out);
}

}  // namespace tarnevo
