#pragma once
// A notification without payload: firing it completes every wait that exists
// at that moment and stores nothing, so a wait that starts afterwards waits for
// the next firing. Used for the engine's wake-up and for the client's shutdown.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <mutex>

namespace tarnevo {

class Notify {
public:
    using Signature = void(boost::system::error_code);

    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Completes with success when fired, or with operation_aborted when the
    // wait's cancellation slot is triggered (for example by `||`).
    template <class Token = boost::asio::default_completion_token_t<boost::asio::any_io_executor>>
    auto async_wait(Token&& token = {}) {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler) { add_waiter(Handler(std::move(handler))); }, token);
    }

    // Safe from any thread.
    void notify_all();

    std::size_t waiter_count() const;

private:
    using Handler = boost::asio::any_completion_handler<Signature>;
    void add_waiter(Handler handler);
    void cancel_waiter(std::uint64_t id);

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Handler> waiters_;
};

}  // namespace tarnevo
