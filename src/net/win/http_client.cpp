#include "net/http_client.hpp"

#include "base/blocking.hpp"
#include "net/http_settings.hpp"
#include "net/win/winhttp_session.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tarnevo::net {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A request's thread waits on WinHTTP for the whole request. Four let a
// few downloads run beside short calls; further requests wait their turn
// (their deadlines run while they wait).
constexpr std::size_t BLOCKING_THREADS = 4;

class WinHttpClient final : public HttpClient {
public:
    WinHttpClient(win::WinHttpSession session, std::optional<milliseconds> request_timeout)
        : session_(std::move(session)), request_timeout_(request_timeout) {}

    asio::awaitable<Result<HttpResponse>> request(HttpRequest request) override {
        const win::Deadline deadline = deadline_for(request);
        auto shared = std::make_shared<const HttpRequest>(std::move(request));
        auto stop = std::make_shared<win::ExchangeStop>();
        co_return co_await on_pool<HttpResponse>([&] { return session_.request(shared, deadline, *stop); },
                                                 stop);
    }

    asio::awaitable<Result<DownloadResponse>> download(HttpRequest request,
                                                       std::filesystem::path file) override {
        const win::Deadline deadline = deadline_for(request);
        auto shared = std::make_shared<const HttpRequest>(std::move(request));
        auto stop = std::make_shared<win::ExchangeStop>();
        co_return co_await on_pool<DownloadResponse>(
            [&] { return session_.download(shared, file, deadline, *stop); }, stop);
    }

private:
    win::Deadline deadline_for(const HttpRequest& request) const {
        if (request.timeout) return win::Deadline(*request.timeout);
        if (request_timeout_) return win::Deadline(*request_timeout_);
        return {};
    }

    // Runs `work` on the pool and resumes the caller on its own executor; an
    // exception it throws becomes a failure like any other. A cancelled
    // caller (a shutdown that ends an update's download) stops the exchange
    // at once instead of waiting for it to run its course.
    // (`work` refers to what it needs and `stop` is a reference: see
    // run_blocking_stoppable on g++ 12 and the arguments of co_awaited calls.)
    template <class T, class Work>
    asio::awaitable<Result<T>> on_pool(Work work, const std::shared_ptr<win::ExchangeStop>& stop) {
        const auto stop_exchange = [stop] { stop->stop(); };
        auto done = co_await tarnevo::run_blocking_stoppable(pool_, std::move(work), stop_exchange);
        if (!done) co_return fail(done.error());
        co_return std::move(done).value();
    }

    win::WinHttpSession session_;
    std::optional<milliseconds> request_timeout_;
    asio::thread_pool pool_{BLOCKING_THREADS};  // last: joined before the session closes
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientSettings* settings) {
    std::optional<milliseconds> connect_timeout;
    std::optional<milliseconds> request_timeout;
    if (settings != nullptr) {
        connect_timeout = settings->connect_timeout;
        request_timeout = settings->request_timeout;
    }
    auto session =
        win::WinHttpSession::open(settings != nullptr ? settings->user_agent : "", connect_timeout);
    if (!session) return fail(session.error());
    return std::shared_ptr<HttpClient>(std::make_shared<WinHttpClient>(std::move(*session), request_timeout));
}

}  // namespace tarnevo::net
