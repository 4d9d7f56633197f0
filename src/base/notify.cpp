#include "base/notify.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <vector>

namespace tarnevo {

namespace asio = boost::asio;

namespace {
// Completions always go through the waiter's own executor, never inline from
// notify_all, so a firer holding its own locks cannot re-enter a waiter.
void complete(asio::any_completion_handler<Notify::Signature> handler, boost::system::error_code ec) {
    auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                           asio::execution::blocking.never);
    ex.execute([handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}
}  // namespace

void Notify::add_waiter(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        waiters_.emplace(id, std::move(handler));
    }
    if (slot.is_connected()) {
        slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
    }
}

void Notify::cancel_waiter(std::uint64_t id) {
    // Moved out as a map node: this Boost's any_completion_handler cannot be
    // move-assigned (its assignment recurses).
    decltype(waiters_)::node_type node;
    {
        std::lock_guard lock(mutex_);
        node = waiters_.extract(id);
    }
    if (node) complete(std::move(node.mapped()), asio::error::operation_aborted);  // else: already fired
}

void Notify::notify_all() {
    std::map<std::uint64_t, Handler> woken;
    {
        std::lock_guard lock(mutex_);
        woken.swap(waiters_);
    }
    // A cancellation that arrives after this finds no entry and does nothing;
    // the slot belongs to the waiter, so it is left for the waiter to reset.
    for (auto& [id, handler] : woken) complete(std::move(handler), {});
}

std::size_t Notify::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace tarnevo
