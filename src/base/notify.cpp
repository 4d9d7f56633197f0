#include "base/notify_wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <cstdint>
#include <map>
#include <mutex>

namespace tarnevo {

namespace asio = boost::asio;

namespace {
using Handler = asio::any_completion_handler<NotifySignature>;
}  // namespace

struct Notify::Waiters {
    explicit Waiters(bool latched) : latched(latched) {}
    void cancel(std::uint64_t id);

    const bool latched;
    mutable std::mutex mutex;
    bool fired = false;  // kept only when latched
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Handler> pending;
};

namespace {
// Completions always go through the waiter's own executor, never inline from
// notify_all, so a firer holding its own locks cannot re-enter a waiter.
void complete(Handler handler, boost::system::error_code ec) {
    auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                           asio::execution::blocking.never);
    ex.execute([handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}
}  // namespace

Notify::Notify() : waiters_(std::make_unique<Waiters>(false)) {}

Notify::Notify(Latched) : waiters_(std::make_unique<Waiters>(true)) {}

Notify::~Notify() = default;

void add_notify_waiter(Notify::Waiters& waiters, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = 0;
    bool already_fired = false;
    {
        std::lock_guard lock(waiters.mutex);
        already_fired = waiters.fired;
        if (!already_fired) {
            id = waiters.next_id++;
            waiters.pending.emplace(id, std::move(handler));
        }
    }
    if (already_fired) {
        complete(std::move(handler), {});
        return;
    }
    if (slot.is_connected()) {
        slot.assign([&waiters, id](asio::cancellation_type) { waiters.cancel(id); });
    }
}

void Notify::Waiters::cancel(std::uint64_t id) {
    // Moved out as a map node: this Boost's any_completion_handler cannot be
    // move-assigned (its assignment recurses).
    decltype(pending)::node_type node;
    {
        std::lock_guard lock(mutex);
        node = pending.extract(id);
    }
    if (node) complete(std::move(node.mapped()), asio::error::operation_aborted);  // else: already fired
}

void Notify::notify_all() {
    std::map<std::uint64_t, Handler> woken;
    {
        std::lock_guard lock(waiters_->mutex);
        if (waiters_->latched) waiters_->fired = true;
        woken.swap(waiters_->pending);
    }
    // A cancellation that arrives after this finds no entry and does nothing;
    // the slot belongs to the waiter, so it is left for the waiter to reset.
    for (auto& [id, handler] : woken) complete(std::move(handler), {});
}

bool Notify::has_fired() const {
    std::lock_guard lock(waiters_->mutex);
    return waiters_->fired;
}

std::size_t Notify::waiter_count() const {
    std::lock_guard lock(waiters_->mutex);
    return waiters_->pending.size();
}

}  // namespace tarnevo
