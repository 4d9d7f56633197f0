#include "net/win/winhttp_session.hpp"

#include "host/paths.hpp"
#include "host/win/wide.hpp"
#include "net/download_file.hpp"
#include "net/raw_headers.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarnevo::net::win {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t READ_CHUNK = 64 * 1024;

// WinHTTP's socket timers and our clock disagree by a timer tick or so; a
// WinHTTP time-out this close to the deadline is the deadline's.
constexpr milliseconds TIMER_SLACK{50};

// The session runs WinHTTP in its asynchronous mode, and the request's thread
// waits for each call's report no longer than the deadline. A synchronous
// call cannot be held to one: under Wine, every byte that arrives restarts
// its time-out, so headers trickled in a byte at a time keep it waiting until
// the server stops, and closing the handle of a synchronous request from
// another thread is a race Windows warns against. A call given up at the
// deadline is cancelled by closing its request handle; under Wine it may go
// on in WinHTTP's own thread until the server stops, which no longer holds up
// the request.
constexpr DWORD REQUEST_EVENTS = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST;

}  // namespace

// What one asynchronous call reported.
struct CallReport {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
};

// The waits of one request handle's calls: the request's thread starts a call
// and waits, WinHTTP's callback reports on it. WinHTTP holds it as the
// handle's context until it reports the handle closed, so a call given up at
// the deadline still finds it, and the buffer it reads into, however late it
// ends.
class RequestWaits : public std::enable_shared_from_this<RequestWaits> {
public:
    static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length);

    // Makes this the context of `request`, held until WinHTTP reports the
    // handle closed.
    BOOL attach(HINTERNET request);
    DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }

    // Starts one call with `start` (false when WinHTTP refused it, with the
    // reason in GetLastError) and waits for its report; none when the
    // deadline passed or a stop came first.
    std::optional<CallReport> run(const Deadline& deadline, const std::function<BOOL()>& start);

    // Ends the call being waited for, and refuses the next ones. Any thread.
    void stop();
    bool stopped();

    // Keeps what a send reads, the request's body and `headers`, for as long
    // as WinHTTP may read them: a send given up at the deadline may still
    // read them later (Wine does, when its worker gets to the send).
    const std::wstring& keep_for_send(std::shared_ptr<const HttpRequest> request, std::wstring headers);

    // Where WinHTTP writes what a read returns; READ_CHUNK bytes. Touched by
    // the request's thread only while no read is outstanding.
    char* chunk();

    // The request has gone out. Wine's asynchronous send goes on to wait for
    // the response headers before it reports, so what fails after this is
    // the wait for the response rather than the connection.
    bool request_sent();

private:
    void report(const CallReport& report);
    void closed();

    std::mutex mutex_;
    std::condition_variable reported_;
    std::optional<CallReport> report_;
    bool stopped_ = false;
    bool request_sent_ = false;
    std::shared_ptr<RequestWaits> self_;  // while WinHTTP holds the handle
    std::shared_ptr<const HttpRequest> request_;
    std::wstring headers_;
    std::unique_ptr<char[]> chunk_;
};

void CALLBACK RequestWaits::on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* waits = reinterpret_cast<RequestWaits*>(context);
    if (waits == nullptr) return;  // the session's and the connection's own events
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            waits->report({});
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            waits->report({ERROR_SUCCESS, length});
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            waits->report({static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError});
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: {
            std::lock_guard lock(waits->mutex_);
            waits->request_sent_ = true;
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            // The handle's last event; `waits` may be gone after this.
            waits->closed();
            break;
        default:
            break;
    }
}

BOOL RequestWaits::attach(HINTERNET request) {
    DWORD_PTR value = context();
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) return FALSE;
    std::lock_guard lock(mutex_);
    self_ = shared_from_this();
    return TRUE;
}

const std::wstring& RequestWaits::keep_for_send(std::shared_ptr<const HttpRequest> request,
                                                std::wstring headers) {
    request_ = std::move(request);
    headers_ = std::move(headers);
    return headers_;
}

char* RequestWaits::chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(READ_CHUNK);
    return chunk_.get();
}

void RequestWaits::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    reported_.notify_all();
}

bool RequestWaits::stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool RequestWaits::request_sent() {
    std::lock_guard lock(mutex_);
    return request_sent_;
}

void RequestWaits::report(const CallReport& report) {
    std::lock_guard lock(mutex_);
    report_ = report;
    reported_.notify_all();
}

void RequestWaits::closed() {
    std::shared_ptr<RequestWaits> last;
    {
        std::lock_guard lock(mutex_);
        last = std::move(self_);
    }
    // `last` may be the final owner: this ends here, outside its mutex.
}

std::optional<CallReport> RequestWaits::run(const Deadline& deadline, const std::function<BOOL()>& start) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::nullopt;
        report_.reset();
    }
    // A call WinHTTP refuses never reports; one it takes may report before
    // `start` returns.
    if (!start()) return CallReport{::GetLastError()};
    std::unique_lock lock(mutex_);
    const auto reported = [this] { return report_.has_value() || stopped_; };
    if (!deadline.is_set()) {
        reported_.wait(lock, reported);
    } else if (!reported_.wait_until(lock, deadline.end(), reported)) {
        return std::nullopt;
    }
    // A report that came with the stop is dropped all the same: the exchange ends here.
    if (stopped_) return std::nullopt;
    return *report_;
}

void ExchangeStop::stop() {
    std::shared_ptr<RequestWaits> waits;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        waits = current_.lock();
    }
    if (waits) waits->stop();
}

void ExchangeStop::watch(const std::shared_ptr<RequestWaits>& waits) {
    {
        std::lock_guard lock(mutex_);
        current_ = waits;
        if (!stopped_) return;
    }
    waits->stop();
}

namespace {

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
    bool secure = false;
    std::string where;  // "host:port", for failure texts
};

Result<Target> crack_url(const std::string& url) {
    const std::string unsupported = "unsupported URL \"" + url + "\": only http and https are supported";
    const std::wstring wide = host::win::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 ask for pointers into `wide` rather than copies.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) return fail(unsupported);
        return fail("invalid URL \"" + url + "\": " + winhttp_error_text(code));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return fail(unsupported);
    if (parts.dwHostNameLength == 0) return fail("invalid URL \"" + url + "\": no host");

    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    if (parts.dwUrlPathLength > 0) target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.dwExtraInfoLength > 0) {
        // The fragment belongs to whoever reads the page; servers never see it.
        const std::wstring_view extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        target.path += extra.substr(0, extra.find(L'#'));
    }
    if (target.path.empty() || target.path.front() != L'/') target.path.insert(0, 1, L'/');
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.where = host::win::narrow(target.host) + ":" + std::to_string(target.port);
    return target;
}

Result<std::wstring> request_header_block(const HttpHeaders& headers) {
    if (Status fit = check_request_headers(headers); !fit) return Error{fit.error()};
    std::string block;
    for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
    return host::win::widen(block);
}

// One request from sending it to the end of its body.
class Exchange {
public:
    static Result<Exchange> start(HINTERNET session, int connect_timeout_ms,
                                  const std::shared_ptr<const HttpRequest>& request, const Deadline& deadline,
                                  ExchangeStop& stop);

    // The status and headers; the body is read with `read`.
    const HttpResponse& head() const { return head_; }
    // Set when the server announced the length of a body that comes unchanged.
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    // The next piece of the body; 0 at its end.
    Result<std::size_t> read(char* buffer, std::size_t capacity);

private:
    Exchange(std::string where, int connect_timeout_ms, const Deadline& deadline)
        : where_(std::move(where)), connect_timeout_ms_(connect_timeout_ms), deadline_(deadline) {}

    static Result<Exchange> open(HINTERNET session, int connect_timeout_ms,
                                 const std::shared_ptr<const HttpRequest>& request, const Deadline& deadline,
                                 ExchangeStop& stop);
    Status limit_next_call(std::string_view stage);
    // Runs one asynchronous call on the request (`start` as for
    // RequestWaits::run) within the deadline, bounding it first; gives what
    // WinHTTP reported as transferred. A call that outlasts the deadline or
    // meets a stop is cancelled, and the request with it. A failure is named
    // by `stage`, or by `sent_stage` when given and the request had gone out.
    Result<DWORD> call(std::string_view stage, const std::function<BOOL(HINTERNET)>& start,
                       std::string_view sent_stage = {});

    std::shared_ptr<RequestWaits> waits_ = std::make_shared<RequestWaits>();
    InternetHandle connection_;
    InternetHandle request_;  // declared after the connection, so closed before it
    std::string where_;
    int connect_timeout_ms_;
    Deadline deadline_;
    HttpResponse head_;
    std::optional<std::uint64_t> content_length_;
    std::uint64_t received_ = 0;
};

// Whatever the next blocking call does (resolve, connect, send, wait), it
// gets no more than what is left of the whole request.
Status Exchange::limit_next_call(std::string_view stage) {
    return limit_request(request_.get(), deadline_, connect_timeout_ms_, stage);
}

Result<DWORD> Exchange::call(std::string_view stage, const std::function<BOOL(HINTERNET)>& start,
                             std::string_view sent_stage) {
    const auto given_up = [&](std::string_view at) {
        return waits_->stopped() ? std::string(at) + " was cancelled" : timed_out_text(at, deadline_);
    };
    // A request given up stays given up.
    if (!request_) return fail(given_up(stage));
    if (auto limited = limit_next_call(stage); !limited) return fail(limited.error());
    const auto report = waits_->run(deadline_, [&] { return start(request_.get()); });
    if (!report) request_.reset();
    if (report && report->error == ERROR_SUCCESS) return report->bytes;
    const std::string_view failed = !sent_stage.empty() && waits_->request_sent() ? sent_stage : stage;
    if (!report) return fail(given_up(failed));
    return fail(failure_text(failed, report->error, deadline_));
}

// WinHTTP's own redirects would carry credentials to other hosts, and
// Wine's skip 303 and 308, so redirects are followed here under the rule the
// other platform uses too.
Result<Exchange> Exchange::start(HINTERNET session, int connect_timeout_ms,
                                 const std::shared_ptr<const HttpRequest>& first, const Deadline& deadline,
                                 ExchangeStop& stop) {
    const HttpRequest& request = *first;
    // Copied only when a redirect changes it.
    std::shared_ptr<const HttpRequest> current = first;
    if (request.secure_only) {
        const auto first = parse_url(request.url);
        if (!first) return fail("invalid URL: " + request.url);
        if (Status allowed = check_secure_hop(nullptr, *first); !allowed) return fail(allowed.error());
    }
    for (int hop = 0;; ++hop) {
        auto ex = open(session, connect_timeout_ms, current, deadline, stop);
        if (!ex || !is_redirect(ex->head_.status)) return ex;
        const auto location = ex->head_.header("Location");
        if (!location) return ex;
        const auto from = parse_url(current->url);
        const auto to = from ? resolve_location(*from, *location) : std::nullopt;
        if (!to) return fail("redirect to an unusable location: " + *location);
        if (hop >= MAX_REDIRECTS) return fail("too many redirects");
        if (request.secure_only) {
            if (Status allowed = check_secure_hop(&*from, *to); !allowed) return fail(allowed.error());
        }
        auto redirected = std::make_shared<HttpRequest>(*current);
        redirect_request(*redirected, ex->head_.status, *from, *to);
        current = std::move(redirected);
    }
}

// Sends one request and waits for its status and headers.
Result<Exchange> Exchange::open(HINTERNET session, int connect_timeout_ms,
                                const std::shared_ptr<const HttpRequest>& shared_request,
                                const Deadline& deadline, ExchangeStop& stop) {
    const HttpRequest& request = *shared_request;
    auto target = crack_url(request.url);
    if (!target) return fail(target.error());
    auto extra_headers = request_header_block(request.headers);
    if (!extra_headers) return fail(extra_headers.error());
    if (request.body.size() > MAXDWORD) return fail("request body too large");

    Exchange ex(target->where, connect_timeout_ms, deadline);
    stop.watch(ex.waits_);
    const std::string connect_stage = "connect to " + ex.where_;
    ex.connection_ = InternetHandle(::WinHttpConnect(session, target->host.c_str(), target->port, 0));
    if (!ex.connection_) return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    const std::wstring method = host::win::widen(request.method);
    ex.request_ = InternetHandle(::WinHttpOpenRequest(
        ex.connection_.get(), method.c_str(), target->path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!ex.request_ || !ex.waits_->attach(ex.request_.get()))
        return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(ex.request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                            sizeof no_redirects)) {
        return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    }

    // Resolving, connecting, the TLS handshake and sending all happen in
    // WinHttpSendRequest, so they share one stage name.
    const std::wstring& kept_headers = ex.waits_->keep_for_send(shared_request, std::move(*extra_headers));
    const auto body_size = static_cast<DWORD>(request.body.size());
    void* body = body_size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
    const wchar_t* headers = kept_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : kept_headers.c_str();
    const DWORD headers_length = kept_headers.empty() ? 0 : static_cast<DWORD>(-1);
    const DWORD_PTR context = ex.waits_->context();
    const std::string response_stage = "waiting for the response from " + ex.where_;
    auto sent = ex.call(
        connect_stage,
        [&](HINTERNET h) {
            return ::WinHttpSendRequest(h, headers, headers_length, body, body_size, body_size, context);
        },
        response_stage);
    if (!sent) return fail(sent.error());

    auto answered = ex.call(response_stage, [](HINTERNET h) { return ::WinHttpReceiveResponse(h, nullptr); });
    if (!answered) return fail(answered.error());

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!::WinHttpQueryHeaders(ex.request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return fail(failure_text(response_stage, ::GetLastError(), deadline));
    }
    ex.head_.status = status;

    // The first call only measures; it fails with ERROR_INSUFFICIENT_BUFFER.
    DWORD raw_bytes = 0;
    ::WinHttpQueryHeaders(ex.request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &raw_bytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(raw_bytes / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(ex.request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &raw_bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
        return fail(failure_text(response_stage, ::GetLastError(), deadline));
    }
    raw.resize(raw_bytes / sizeof(wchar_t));
    ex.head_.headers = parse_raw_headers(host::win::narrow(raw));

    const bool has_body = request.method != "HEAD" && status >= 200 && status != 204 && status != 304;
    if (has_body && !ex.head_.header("Transfer-Encoding")) {
        if (auto length = ex.head_.header("Content-Length"))
            ex.content_length_ = parse_content_length(*length);
    }
    return ex;
}

Result<std::size_t> Exchange::read(char* buffer, std::size_t capacity) {
    const std::string stage = "reading the body from " + where_;
    // A read may wait for a whole chunk (Wine's does); the deadline bounds it.
    // It goes into the waits' own buffer: a read given up at the deadline may
    // still write into it after `buffer` is gone.
    char* chunk = waits_->chunk();
    const auto ask = static_cast<DWORD>(std::min(capacity, READ_CHUNK));
    auto read = call(stage, [&](HINTERNET h) { return ::WinHttpReadData(h, chunk, ask, nullptr); });
    if (!read) return fail(read.error());
    const DWORD got = *read;
    std::memcpy(buffer, chunk, got);
    received_ += got;
    // WinHTTP reports a connection closed early as a plain end of the body.
    if (got == 0 && content_length_ && received_ < *content_length_) {
        return fail(stage + " failed: the connection closed after " + std::to_string(received_) + " of " +
                    std::to_string(*content_length_) + " bytes");
    }
    return static_cast<std::size_t>(got);
}

// Fills in the file or the error of `response`; the file is closed on
// return. Pieces are hashed and written on the file's own threads while the
// next ones are read.
void stream_body(Exchange& exchange, const std::filesystem::path& file, DownloadResponse& response) {
    const std::string name = host::path_to_utf8(file);
    DownloadFile out(file);
    if (Status created = out.create(); !created) {
        response.write_error = "cannot create " + name + ": " + created.error();
        return;
    }
    for (bool ended = false; !ended;) {
        auto room = out.wait_room();
        if (!room) {
            response.write_error = "writing " + name + " failed: " + room.error();
            return;
        }
        // WinHTTP hands over what has arrived; a piece is handed on full.
        std::size_t filled = 0;
        while (filled < room->size()) {
            auto got = exchange.read(room->data() + filled, room->size() - filled);
            if (!got) {
                response.body_error = got.error();
                return;
            }
            if (*got == 0) {
                ended = true;
                break;
            }
            filled += *got;
        }
        if (Status put = out.put(filled); !put) {
            response.write_error = "writing " + name + " failed: " + put.error();
            return;
        }
    }
    auto finished = out.finish();
    if (!finished) {
        response.write_error = "writing " + name + " failed: " + finished.error();
        return;
    }
    response.file = std::move(*finished);
}

}  // namespace

int Deadline::call_timeout_ms() const {
    if (!end_) return 0;
    return timeout_ms(std::chrono::ceil<milliseconds>(*end_ - std::chrono::steady_clock::now()).count());
}

int timeout_ms(long long ms) {
    return static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
}

Status limit_request(HINTERNET request, const Deadline& deadline, int connect_timeout_ms,
                     std::string_view stage) {
    if (deadline.passed()) return fail(timed_out_text(stage, deadline));
    const int left = deadline.call_timeout_ms();
    int connect = connect_timeout_ms;
    if (left != 0 && (connect == 0 || left < connect)) connect = left;
    // The wait for the headers has a limit of its own (90 s by default).
    DWORD headers_wait = left != 0 ? static_cast<DWORD>(left) : INFINITE;
    if (!::WinHttpSetTimeouts(request, left, connect, left, left) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_wait,
                            sizeof headers_wait)) {
        return fail(std::string(stage) +
                    " failed: cannot set time-outs: " + winhttp_error_text(::GetLastError()));
    }
    return {};
}

std::string timed_out_text(std::string_view stage, const Deadline& deadline) {
    return std::string(stage) + " timed out after " + std::to_string(deadline.budget().count()) + " ms";
}

std::string failure_text(std::string_view stage, DWORD code, const Deadline& deadline) {
    // Wine reports a body read that timed out with the socket's code.
    const bool is_timeout = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
    if (is_timeout && deadline.passed(TIMER_SLACK)) return timed_out_text(stage, deadline);
    return std::string(stage) + " failed: " + winhttp_error_text(code);
}

Result<WinHttpSession> WinHttpSession::open(const std::string& user_agent,
                                            std::optional<milliseconds> connect_timeout) {
    auto session = open_session(user_agent, WINHTTP_FLAG_ASYNC);
    if (!session) return fail(session.error());
    if (::WinHttpSetStatusCallback(session->get(), &RequestWaits::on_status, REQUEST_EVENTS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        return fail("cannot start WinHTTP: " + winhttp_error_text(::GetLastError()));
    }
    return WinHttpSession(std::move(*session), connect_timeout ? timeout_ms(connect_timeout->count()) : 0);
}

Result<HttpResponse> WinHttpSession::request(const std::shared_ptr<const HttpRequest>& request,
                                             const Deadline& deadline, ExchangeStop& stop) const {
    auto exchange = Exchange::start(session_.get(), connect_timeout_ms_, request, deadline, stop);
    if (!exchange) return fail(exchange.error());
    HttpResponse response = exchange->head();
    if (request->head_only) return response;
    if (exchange->content_length() > MAX_IN_MEMORY_BODY) {
        response.body_error = "response body too large";
        return response;
    }
    std::string& body = response.body;
    for (;;) {
        // One byte past the limit is enough to know the body is too large.
        const std::size_t had = body.size();
        body.resize(had + std::min<std::size_t>(READ_CHUNK, MAX_IN_MEMORY_BODY + 1 - had));
        auto got = exchange->read(body.data() + had, body.size() - had);
        body.resize(had + (got ? *got : 0));
        if (!got) {
            response.body_error = got.error();
            break;
        }
        if (*got == 0) break;
        if (body.size() > MAX_IN_MEMORY_BODY) {
            body.resize(MAX_IN_MEMORY_BODY);
            response.body_error = "response body too large";
            break;
        }
    }
    return response;
}

Result<DownloadResponse> WinHttpSession::download(const std::shared_ptr<const HttpRequest>& request,
                                                  const std::filesystem::path& file, const Deadline& deadline,
                                                  ExchangeStop& stop) const {
    auto exchange = Exchange::start(session_.get(), connect_timeout_ms_, request, deadline, stop);
    if (!exchange) return fail(exchange.error());
    DownloadResponse response;
    response.status = exchange->head().status;
    if (!is_2xx(response.status)) return response;

    stream_body(*exchange, file, response);
    if (!response.file) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    return response;
}

}  // namespace tarnevo::net::win
