#pragma once
// A notification without payload: firing it completes every wait that exists
// at that moment and stores nothing, so a wait that starts afterwards waits for
// the next firing. Used for the engine's wake-up and for the client's shutdown.
//
// Firing needs nothing but this header, so the state that owns a Notify stays
// free of Asio; waiting on one needs base/notify_wait.hpp.

#include <cstddef>
#include <memory>

namespace tarnevo {

class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Completes with success when fired, or with operation_aborted when the
    // wait's cancellation slot is triggered (for example by `||`).
    // Defined in base/notify_wait.hpp.
    template <class Token>
    auto async_wait(Token&& token);

    // Safe from any thread.
    void notify_all();

    std::size_t waiter_count() const;

    struct Waiters;

private:
    std::unique_ptr<Waiters> waiters_;
};

}  // namespace tarnevo
