#pragma once
// Starting the client's long-lived tasks.

#include "core/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace tarnevo {

// Runs `task` on a strand of its own. An exception that escapes it is a bug
// in the task: it goes to the log as "{name} stopped: {what}" instead of
// vanishing with the task.
void spawn_logged(boost::asio::io_context& io, std::shared_ptr<AppState> state, std::string name,
                  boost::asio::awaitable<void> task);

}  // namespace tarnevo
