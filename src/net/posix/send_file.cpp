#include "net/send_file.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace tarnevo::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The kernel copies from the page cache straight to the socket: no pass
// through our memory, so serving runs at what the network takes.
asio::awaitable<bool> send_file_body(boost::beast::tcp_stream& stream, host::ReadFile& file,
                                     std::chrono::steady_clock::duration stall_limit,
                                     std::chrono::steady_clock::time_point deadline) {
    tcp::socket& socket = stream.socket();
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    const int in = static_cast<int>(file.native());
    std::uint64_t left = file.size();
    bool sent_any = false;
    while (left > 0) {
        // A reader that keeps taking a little at a time never stalls; the
        // deadline still ends it.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1ULL << 30));
        const ssize_t sent = ::sendfile(socket.native_handle(), in, nullptr, want);
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
            sent_any = true;
            continue;
        }
        if (sent == 0) co_return false;  // the file shrank under us
        if (errno == EINTR) continue;
        // Some file systems cannot feed sendfile; the plain way still works for them.
        if (!sent_any && (errno == EINVAL || errno == ENOSYS))
            co_return co_await send_file_in_chunks(stream, file, stall_limit, deadline);
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        asio::steady_timer stall(socket.get_executor(),
                                 std::min(std::chrono::steady_clock::now() + stall_limit, deadline));
        // A failed wait counts as woken: the next send reports what went wrong.
        auto woke = co_await (
            socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec)) ||
            stall.async_wait(asio::use_awaitable));
        if (woke.index() == 1) co_return false;
    }
    co_return true;
}

}  // namespace tarnevo::net
