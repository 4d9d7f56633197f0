#pragma once
// A notification without payload: firing it completes every wait that exists
// at that moment and stores nothing, so a wait that starts afterwards waits for
// the next firing. Used for the engine's wake-up; the client's shutdown is a
// ShutdownNotify, which remembers.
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

protected:
    // A notification that remembers its first firing: from then on every
    // wait completes as soon as it starts.
    struct Latched {};
    explicit Notify(Latched);
    bool has_fired() const;

private:
    std::unique_ptr<Waiters> waiters_;
};

// The client's shutdown (quit, uninstall, Ctrl-C, the exit after an update).
// A shutdown is for good, so unlike the wake it is remembered: a wait that
// starts after it fired (a request whose handler began during the drain)
// completes at once, and `fired` lets work that must not start during a
// shutdown ask first.
class ShutdownNotify : public Notify {
public:
    ShutdownNotify() : Notify(Latched{}) {}

    // Safe from any thread.
    bool fired() const { return has_fired(); }
};

}  // namespace tarnevo
