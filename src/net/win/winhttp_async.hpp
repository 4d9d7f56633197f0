#pragma once
// WinHTTP in its asynchronous mode, as operations a coroutine awaits. A call
// starts an operation, WinHTTP's callback records its outcome, and the
// waiting coroutine resumes on its own executor: no thread of ours ever
// blocks on WinHTTP.

#include "net/win/winhttp.hpp"
#include "net/win/winhttp_session.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnevo::net::win {

// What WinHTTP reported for one operation.
struct Outcome {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// WinHTTP allows one operation of each kind at a time: the handshake's steps
// on the request handle, then one receive, one send and one shutdown on the
// WebSocket handle.
enum class Op : std::size_t { request, receive, send, shutdown };
constexpr std::size_t OP_KINDS = 4;

// The events `on_status` needs to hear of.
constexpr DWORD CALLBACK_EVENTS = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                  WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE | WINHTTP_CALLBACK_FLAG_HANDLES;

// The answer of a WinHTTP call that returns a BOOL, as a `start` function
// gives it.
DWORD last_error_unless(BOOL ok);

// The waits of one connection's WinHTTP operations. The connection derives
// from it, owns its handles, and is owned both by its user and by WinHTTP
// while a handle carrying it as context is open, so buffers handed to
// WinHTTP stay valid until WinHTTP reports the handle closed, even when the
// user is long gone.
class AsyncOperations : public std::enable_shared_from_this<AsyncOperations> {
public:
    explicit AsyncOperations(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    virtual ~AsyncOperations() = default;
    AsyncOperations(const AsyncOperations&) = delete;
    AsyncOperations& operator=(const AsyncOperations&) = delete;

    // The status callback to install on the session.
    static void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                   DWORD length);

    // Has the waits still registered when the executor's context shuts down
    // destroyed then, as Asio does with its own pending operations; a WinHTTP
    // callback arriving later then finds nothing to resume on a context that
    // is gone.
    void watch_context_shutdown();

    // Gives the connection up: closes every handle, which makes WinHTTP
    // cancel what is outstanding, and resumes every wait with a failure at
    // once (`fail_waits`) rather than when WinHTTP gets round to reporting.
    virtual void abort() = 0;
    // The executor's context is shutting down.
    void drop_waits();

protected:
    // Starts one operation with `start` (which returns WinHTTP's answer) and
    // waits for WinHTTP to report how it ended.
    boost::asio::awaitable<Outcome> run(Op op, std::function<DWORD()> start);
    // Like `run`, but gives up when `deadline` passes.
    boost::asio::awaitable<Outcome> run_until(const Deadline& deadline, Op op, std::function<DWORD()> start);

    // The first half of `abort`: every wait fails with
    // ERROR_WINHTTP_OPERATION_CANCELLED and no operation starts any more.
    void fail_waits();
    bool aborted();

    // Callback contexts for the request handle and the WebSocket handle.
    DWORD_PTR request_context() { return reinterpret_cast<DWORD_PTR>(&request_tag_); }
    DWORD_PTR socket_context() { return reinterpret_cast<DWORD_PTR>(&socket_tag_); }
    // WinHTTP now holds a handle whose context points here.
    void adopt();

    // Held while a `start` function runs, and by whoever takes the handles
    // away, so that no call uses a handle while it closes.
    std::mutex calls_mutex_;

private:
    // A handle's callback context: which connection, and which of its handles.
    struct Tag {
        AsyncOperations* owner;
        bool socket;
    };

    struct Waiter {
        boost::asio::any_completion_handler<void(Outcome)> handler;
        // The handler's own executor, keeping its context running while
        // WinHTTP works.
        boost::asio::any_io_executor work;
    };

    void handle_closed();
    void begin(Op op, boost::asio::any_completion_handler<void(Outcome)> handler,
               const boost::asio::any_io_executor& executor, const std::function<DWORD()>& start);
    void complete(Op op, const Outcome& outcome);
    // Under `state_mutex_`.
    void deliver(Waiter& waiter, const Outcome& outcome);

    const boost::asio::any_io_executor executor_;
    Tag request_tag_{this, false};
    Tag socket_tag_{this, true};

    std::mutex state_mutex_;
    std::array<std::optional<Waiter>, OP_KINDS> waiters_;
    bool aborted_ = false;
    bool context_gone_ = false;
    int adopted_handles_ = 0;
    std::shared_ptr<AsyncOperations> self_;  // held while WinHTTP has handles that point here
};

}  // namespace tarnevo::net::win
