/*
 * Forwards to the portable chunk loop and hands back its awaitable directly, without a coroutine
 * of its own around it.
 */
#include "net/send_file.hpp"

namespace tarnevo::net {

boost::asio::awaitable<bool> send_file_body(boost::beast::tcp_stream& stream, host::ReadFile& file,
                                            std::chrono::steady_clock::duration stall_limit,
                                            std::chrono::steady_clock::time_point deadline) {
    return send_file_in_chunks(stream, file, stall_limit, deadline);
}

}  // namespace tarnevo::net
