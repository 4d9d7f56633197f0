/*
 * Starts detached coroutines whose only trace on failure is a call to warn. The io_context
 * overload just makes a new strand and hands over to the executor overload.
 */
#include "base/spawn.hpp"

#include "base/describe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace tarnevo {

void spawn_logged(boost::asio::io_context& io, std::function<void(std::string)> warn, std::string name,
                  boost::asio::awaitable<void> task) {
    spawn_logged(boost::asio::make_strand(io), std::move(warn), std::move(name), std::move(task));
}

void spawn_logged(const boost::asio::any_io_executor& executor, std::function<void(std::string)> warn,
                  std::string name, boost::asio::awaitable<void> task) {
    // The handler owns warn and name, so both outlast this call. A null error means the task
    // returned normally, which is not reported.
    boost::asio::co_spawn(executor, std::move(task),
                          [warn = std::move(warn), name = std::move(name)](std::exception_ptr error) {
                              if (error) warn(name + " stopped: " + describe(error));
                          });
}

}  // namespace tarnevo
