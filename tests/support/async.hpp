#pragma once
// Runs a coroutine to completion on a private io_context with a few threads and
// rethrows what escaped it, so coroutine tests read like plain ones.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace tarnevo::test {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> body, int threads = 2) {
    // Held here rather than in the future, which would need T to be default-constructible.
    std::optional<T> result;
    auto wrapped = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); };
    auto future = boost::asio::co_spawn(io, wrapped(), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    for (auto& t : pool) t.join();
    io.restart();
    future.get();
    return std::move(*result);
}

inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> body, int threads = 2) {
    auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    for (auto& t : pool) t.join();
    io.restart();
    future.get();
}

template <class T>
T run_async(boost::asio::awaitable<T> body, int threads = 2) {
    boost::asio::io_context io;
    return run_async(io, std::move(body), threads);
}

}  // namespace tarnevo::test
