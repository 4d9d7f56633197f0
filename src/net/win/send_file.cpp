#include "net/send_file.hpp"

namespace tarnevo::net {

boost::asio::awaitable<bool> send_file_body(boost::beast::tcp_stream& stream, host::ReadFile& file,
                                            std::chrono::steady_clock::duration stall_limit) {
    return send_file_in_chunks(stream, file, stall_limit);
}

}  // namespace tarnevo::net
