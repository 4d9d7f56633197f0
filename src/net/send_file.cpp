/*
 * Sends a file through one reused buffer, alternating a read with an awaited write, so memory
 * stays at one chunk whatever the file's size. The count left starts at the size the file reports
 * and falls after each complete write. A failed read or write ends the loop with false.
 */
#include "net/send_file.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

namespace tarnevo::net {

namespace asio = boost::asio;

namespace {

constexpr std::size_t CHUNK_BYTES = 512 * 1024;

}  // namespace

asio::awaitable<bool> send_file_in_chunks(boost::beast::tcp_stream& stream, host::ReadFile& file,
                                          std::chrono::steady_clock::duration stall_limit,
                                          std::chrono::steady_clock::time_point deadline) {
    std::vector<char> chunk(CHUNK_BYTES);
    std::uint64_t left = file.size();
    while (left > 0) {
        auto got = file.read(chunk.data(), chunk.size());
        // A file that shrank under us cannot fill the length already promised.
        if (!got || *got == 0) co_return false;
        // A file that grew can yield too much: with 100 bytes left, a read of 4096 sends 100.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*got, left));
        boost::system::error_code ec;
        // Renewed for each chunk, which must go out whole before the earlier of the two limits.
        stream.expires_at(std::min(std::chrono::steady_clock::now() + stall_limit, deadline));
        co_await asio::async_write(stream, asio::buffer(chunk.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        left -= n;
    }
    co_return true;
}

}  // namespace tarnevo::net
