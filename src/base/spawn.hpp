#pragma once
// Starting the client's long-lived tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

namespace tarnevo {

// Runs `task` on a strand of its own. An exception that escapes it is a bug
// in the task: `warn` gets "{name} stopped: {what}" (for the log) instead of
// it vanishing with the task.
void spawn_logged(boost::asio::io_context& io, std::function<void(std::string)> warn, std::string name,
                  boost::asio::awaitable<void> task);

// The same on `executor`, for a task that shares a strand with its starter.
void spawn_logged(const boost::asio::any_io_executor& executor, std::function<void(std::string)> warn,
                  std::string name, boost::asio::awaitable<void> task);

}  // namespace tarnevo
