#pragma once

#include "host/file_io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace tarnevo::net {

// Sends the rest of `file` on the connection without holding it in memory.
// Each step must make progress within `stall_limit`, and the whole must be
// sent by `deadline`. False when the connection failed, either time ran out
// or the file ended early; the connection is then unusable.
boost::asio::awaitable<bool> send_file_body(boost::beast::tcp_stream& stream, host::ReadFile& file,
                                            std::chrono::steady_clock::duration stall_limit,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace tarnevo::net

namespace tarnevo::net {

// The portable way: read a piece, write it, repeat.
boost::asio::awaitable<bool> send_file_in_chunks(boost::beast::tcp_stream& stream, host::ReadFile& file,
                                                 std::chrono::steady_clock::duration stall_limit,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace tarnevo::net
