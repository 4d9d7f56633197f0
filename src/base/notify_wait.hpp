#pragma once
// Waiting on a Notify, for the code that runs on Asio.

#include "base/notify.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

namespace tarnevo {

using NotifySignature = void(boost::system::error_code);

void add_notify_waiter(Notify::Waiters& waiters,
                       boost::asio::any_completion_handler<NotifySignature> handler);

template <class Token>
auto Notify::async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, NotifySignature>(
        [this](auto handler) { add_notify_waiter(*waiters_, std::move(handler)); }, token);
}

}  // namespace tarnevo
