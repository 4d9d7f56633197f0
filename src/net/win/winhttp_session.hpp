#pragma once
// Blocking HTTP exchanges through one WinHTTP session. Each call holds its
// thread from the first byte sent to the last byte read, or until its
// deadline, so the client runs them on threads of its own, never on Asio's.

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/win/winhttp.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::net::win {

// The end of a whole request, from its start to the last byte of its body.
class Deadline {
public:
    Deadline() = default;  // none: every call may wait for ever
    explicit Deadline(std::chrono::milliseconds budget)
        : budget_(budget), end_(std::chrono::steady_clock::now() + budget) {}

    bool is_set() const { return end_.has_value(); }
    // Only when set.
    std::chrono::steady_clock::time_point end() const { return *end_; }
    std::chrono::milliseconds budget() const { return budget_; }
    bool passed(std::chrono::milliseconds slack = {}) const {
        return end_ && std::chrono::steady_clock::now() + slack >= *end_;
    }
    // What one blocking call may take, in WinHTTP's terms: at least 1 ms,
    // or 0 ("infinite") when there is no deadline.
    int call_timeout_ms() const;

private:
    std::chrono::milliseconds budget_{0};
    std::optional<std::chrono::steady_clock::time_point> end_;
};

// A time-out in WinHTTP's terms: milliseconds, at least 1 (0 would mean none).
int timeout_ms(long long ms);

// Bounds each of a request's next WinHTTP calls by what is left of
// `deadline`, and connecting also by `connect_timeout_ms` (0: none). Fails
// with the time-out text once the deadline has passed.
Status limit_request(HINTERNET request, const Deadline& deadline, int connect_timeout_ms,
                     std::string_view stage);

// "<stage> timed out after N ms", N being the deadline's budget.
std::string timed_out_text(std::string_view stage, const Deadline& deadline);
// "<stage> failed: <WinHTTP's text>", or the time-out text when WinHTTP gave
// up on a call because the deadline had run out.
std::string failure_text(std::string_view stage, DWORD code, const Deadline& deadline);

class RequestWaits;

// Ends an exchange early from another thread: the WinHTTP call it waits on
// is given up at once, as at its deadline, and no further call starts. The
// exchange's thread then returns with the stage it was at "was cancelled".
class ExchangeStop {
public:
    void stop();

    // The waits of the exchange's current request; a stop that came before
    // reaches them at once.
    void watch(const std::shared_ptr<RequestWaits>& waits);

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::weak_ptr<RequestWaits> current_;
};

class WinHttpSession {
public:
    // `user_agent` empty sends none; `connect_timeout` unset waits as long as
    // the deadline, or for ever.
    static Result<WinHttpSession> open(const std::string& user_agent,
                                       std::optional<std::chrono::milliseconds> connect_timeout);

    // WinHTTP may go on reading the request after a call given up at its
    // deadline has returned, so it is shared.
    Result<HttpResponse> request(const std::shared_ptr<const HttpRequest>& request, const Deadline& deadline,
                                 ExchangeStop& stop) const;
    Result<DownloadResponse> download(const std::shared_ptr<const HttpRequest>& request,
                                      const std::filesystem::path& file, const Deadline& deadline,
                                      ExchangeStop& stop) const;

private:
    WinHttpSession(InternetHandle session, int connect_timeout_ms)
        : session_(std::move(session)), connect_timeout_ms_(connect_timeout_ms) {}

    InternetHandle session_;
    int connect_timeout_ms_;  // 0: none
};

}  // namespace tarnevo::net::win
