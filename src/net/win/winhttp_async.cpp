#include "net/win/winhttp_async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tarnevo::net::win {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// Destroys the waits still registered when an execution context shuts down.
class OperationsService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit OperationsService(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<AsyncOperations>& operations);

private:
    void shutdown() override;

    std::mutex mutex_;
    std::vector<std::weak_ptr<AsyncOperations>> links_;
};

asio::execution_context::id OperationsService::id;

void OperationsService::add(const std::shared_ptr<AsyncOperations>& operations) {
    std::lock_guard lock(mutex_);
    std::erase_if(links_, [](const std::weak_ptr<AsyncOperations>& l) { return l.expired(); });
    links_.push_back(operations);
}

void OperationsService::shutdown() {
    std::vector<std::weak_ptr<AsyncOperations>> links;
    {
        std::lock_guard lock(mutex_);
        links.swap(links_);
    }
    for (const auto& weak : links) {
        if (auto link = weak.lock()) link->drop_waits();
    }
}

}  // namespace

DWORD last_error_unless(BOOL ok) {
    return ok ? ERROR_SUCCESS : ::GetLastError();
}

void AsyncOperations::watch_context_shutdown() {
    asio::use_service<OperationsService>(
        asio::query(executor_, asio::execution::context_as<asio::execution_context&>))
        .add(shared_from_this());
}

void CALLBACK AsyncOperations::on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD) {
    const auto* tag = reinterpret_cast<const Tag*>(context);
    if (tag == nullptr) return;  // the session's and the connection's own events
    AsyncOperations& link = *tag->owner;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            link.complete(Op::request, {});
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            const auto* read = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
            link.complete(Op::receive, {ERROR_SUCCESS, read->dwBytesTransferred, read->eBufferType});
            break;
        }
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            link.complete(Op::send, {});
            break;
        case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
            link.complete(Op::shutdown, {});
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            if (!tag->socket) {
                link.complete(Op::request, {static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError});
                break;
            }
            const auto* result = static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
            const Outcome failed{result->AsyncResult.dwError};
            switch (result->Operation) {
                case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION:
                    link.complete(Op::receive, failed);
                    break;
                case WINHTTP_WEB_SOCKET_SEND_OPERATION:
                    link.complete(Op::send, failed);
                    break;
                case WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION:
                    link.complete(Op::shutdown, failed);
                    break;
                default:
                    break;
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            // The last event for this handle; `link` may be gone after this.
            link.handle_closed();
            break;
        default:
            break;
    }
}

void AsyncOperations::adopt() {
    std::lock_guard lock(state_mutex_);
    if (adopted_handles_++ == 0) self_ = shared_from_this();
}

void AsyncOperations::handle_closed() {
    std::shared_ptr<AsyncOperations> last;
    {
        std::lock_guard lock(state_mutex_);
        if (--adopted_handles_ == 0) last = std::move(self_);
    }
    // `last` may be the final owner: the link ends here, outside its mutex.
}

bool AsyncOperations::aborted() {
    std::lock_guard lock(state_mutex_);
    return aborted_;
}

void AsyncOperations::deliver(Waiter& waiter, const Outcome& outcome) {
    // Posted while `state_mutex_` is held, so that `drop_waits` cannot run
    // between taking the waiter and handing it to its executor.
    asio::post(waiter.work,
               [handler = std::move(waiter.handler), outcome]() mutable { std::move(handler)(outcome); });
}

void AsyncOperations::complete(Op op, const Outcome& outcome) {
    std::lock_guard lock(state_mutex_);
    auto& waiter = waiters_[static_cast<std::size_t>(op)];
    if (!waiter || context_gone_) return;
    deliver(*waiter, outcome);
    waiter.reset();
}

void AsyncOperations::begin(Op op, asio::any_completion_handler<void(Outcome)> handler,
                            const asio::any_io_executor& executor, const std::function<DWORD()>& start) {
    // Cancelling a wait gives the connection up, as cancelling a read or
    // write of a Beast stream does: WinHTTP cannot stop one operation alone.
    // Assigned before anything can complete, as the slot belongs to the
    // waiting coroutine and must not change under it once it resumes.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto link = weak.lock()) link->abort();
        });
    }
    Waiter waiter{std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked)};
    {
        std::lock_guard lock(state_mutex_);
        auto& slot_for_op = waiters_[static_cast<std::size_t>(op)];
        if (aborted_ || slot_for_op) {
            // Overlapping calls of one kind are the caller's mistake; they fail
            // rather than confuse WinHTTP.
            const DWORD error = aborted_ ? DWORD{ERROR_WINHTTP_OPERATION_CANCELLED} : DWORD{ERROR_BUSY};
            deliver(waiter, Outcome{error});
            return;
        }
        slot_for_op = std::move(waiter);
    }
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard lock(calls_mutex_);
        error = start();
    }
    // Anything else means WinHTTP took the operation and will report on it.
    if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) complete(op, Outcome{error});
}

asio::awaitable<Outcome> AsyncOperations::run(Op op, std::function<DWORD()> start) {
    // The frame, and `start` in it, stays alive until the outcome arrives.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [this, op, &start](auto handler) {
            // Taken before the handler's type is erased, which would hide
            // whether its executor can be posted to.
            const asio::any_io_executor executor = asio::get_associated_executor(handler, executor_);
            begin(op, std::move(handler), executor, start);
        },
        asio::use_awaitable);
}

asio::awaitable<Outcome> AsyncOperations::run_until(const Deadline& deadline, Op op,
                                                    std::function<DWORD()> start) {
    if (!deadline.is_set()) co_return co_await run(op, std::move(start));
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(deadline.call_timeout_ms()));
    auto operation = run(op, std::move(start));
    auto first = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    // The timer winning has cancelled, and so aborted, the operation.
    if (first.index() == 1) co_return Outcome{ERROR_WINHTTP_TIMEOUT};
    co_return std::get<0>(first);
}

void AsyncOperations::fail_waits() {
    std::lock_guard lock(state_mutex_);
    aborted_ = true;
    for (auto& waiter : waiters_) {
        if (waiter && !context_gone_) deliver(*waiter, Outcome{ERROR_WINHTTP_OPERATION_CANCELLED});
        waiter.reset();
    }
}

void AsyncOperations::drop_waits() {
    std::array<std::optional<Waiter>, OP_KINDS> dropped;
    {
        std::lock_guard lock(state_mutex_);
        context_gone_ = true;
        dropped.swap(waiters_);
    }
    abort();
    // `dropped` goes here, outside the mutex: destroying a handler destroys
    // the coroutine that waited, which may destroy the WebSocket object and
    // so call `abort` again.
}

}  // namespace tarnevo::net::win
