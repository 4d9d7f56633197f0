#include "base/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace tarnevo {

void spawn_logged(boost::asio::io_context& io, std::function<void(std::string)> warn, std::string name,
                  boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task),
                          [warn = std::move(warn), name = std::move(name)](std::exception_ptr error) {
                              if (!error) return;
                              std::string what = "unknown exception";
                              try {
                                  std::rethrow_exception(error);
                              } catch (const std::exception& e) {
                                  what = e.what();
                              } catch (...) {
                              }
                              warn(name + " stopped: " + what);
                          });
}

}  // namespace tarnevo
