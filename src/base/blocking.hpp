#pragma once
// Running blocking work (process waits, probes, tool runs) off the worker
// threads: the caller's coroutine waits without holding a worker and resumes
// on its own executor.

#include "base/describe.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tarnevo {

// The result of `work()` run on `pool`, or, when the work threw, a failure
// carrying the exception's text (a failed blocking task, for callers that
// treat it as one, and a reason for those that report it).
template <class Work>
boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> run_blocking(boost::asio::thread_pool& pool,
                                                                         Work work) {
    std::optional<std::invoke_result_t<Work&>> out;
    std::exception_ptr thrown;
    try {
        // `out` and `work` live in this frame, which stays suspended until the pool is done with them.
        co_await boost::asio::co_spawn(
            pool,
            [&]() -> boost::asio::awaitable<void> {
                out.emplace(work());
                co_return;
            },
            boost::asio::use_awaitable);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (!out) co_return fail(describe(thrown));
    co_return std::move(*out);
}

}  // namespace tarnevo
