#pragma once
// The self-update on request (engine/self_update.hpp).

#include "api/frame.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarnevo::api {

// POST /local/update: {"ok":true,"version":...} once the swap is under way,
// with the client's shutdown 300 ms later; else 400 with the failure. A
// shutdown while it runs cancels the update, and no swap starts.
boost::asio::awaitable<Response> handle_local_update(const HandlerState& st, const IncomingRequest& in);

}  // namespace tarnevo::api
