#pragma once
// Runs a coroutine to completion on a private io_context with a few threads and
// rethrows what escaped it, so coroutine tests read like plain ones.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace tarnevo::test {

namespace detail {

template <class Executor>
void run_spawned(boost::asio::io_context& io, const Executor& where, boost::asio::awaitable<void> body,
                 int threads) {
    auto future = boost::asio::co_spawn(where, std::move(body), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    for (auto& t : pool) t.join();
    io.restart();
    future.get();
}

template <class T, class Executor>
T run_spawned(boost::asio::io_context& io, const Executor& where, boost::asio::awaitable<T> body,
              int threads) {
    // Held here rather than in the future, which would need T to be default-constructible.
    std::optional<T> result;
    auto wrapped = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); };
    run_spawned(io, where, wrapped(), threads);
    return std::move(*result);
}

}  // namespace detail

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> body, int threads = 2) {
    return detail::run_spawned(io, io.get_executor(), std::move(body), threads);
}

template <class T>
T run_async(boost::asio::awaitable<T> body, int threads = 2) {
    boost::asio::io_context io;
    return run_async(io, std::move(body), threads);
}

// Like run_async, but the coroutine and everything it starts without naming
// another executor run on one strand of the threads: what code needs that
// shares one stream between concurrent coroutines.
template <class T>
T run_on_strand(boost::asio::awaitable<T> body, int threads = 2) {
    boost::asio::io_context io;
    return detail::run_spawned(io, boost::asio::make_strand(io), std::move(body), threads);
}

}  // namespace tarnevo::test
