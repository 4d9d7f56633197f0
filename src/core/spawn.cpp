/*
 * Launches a coroutine detached from its caller and turns an exception that ends it into one
 * warning in the log; a normal end logs nothing.
 */
#include "core/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace tarnevo {

void spawn_logged(boost::asio::io_context& io, std::shared_ptr<AppState> state, std::string name,
                  boost::asio::awaitable<void> task) {
    // The handler owns a share of the state, so the state stays alive for the final log line even
    // if all other owners let go.
    boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task),
                          [state = std::move(state), name = std::move(name)](std::exception_ptr error) {
                              if (!error) return;
                              std::string what = "unknown exception";
                              try {
                                  std::rethrow_exception(error);
                              } catch (const std::exception& e) {
                                  what = e.what();
                              } catch (...) {
                              }
                              append_log(*state, "warn", name + " stopped: " + what);
                          });
}

}  // namespace tarnevo
