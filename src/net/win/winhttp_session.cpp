#include "net/win/winhttp_session.hpp"

#include "host/paths.hpp"
#include "host/win/wide.hpp"
#include "net/download_file.hpp"
#include "net/raw_headers.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>

namespace tarnevo::net::win {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t READ_CHUNK = 64 * 1024;

// WinHTTP's socket timers and our clock disagree by a timer tick or so; a
// WinHTTP time-out this close to the deadline is the deadline's.
constexpr milliseconds TIMER_SLACK{50};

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
    std::string block;
    for (const auto& [name, value] : headers) {
        // A line break would let a value smuggle in headers of its own.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return fail("invalid request header \"" + name + "\"");
        }
        block += name + ": " + value + "\r\n";
    }
    return host::win::widen(block);
}

// One request from sending it to the end of its body.
class Exchange {
public:
    static Result<Exchange> start(HINTERNET session, int connect_timeout_ms, const HttpRequest& request,
                                  const Deadline& deadline);

    // The status and headers; the body is read with `read`.
    const HttpResponse& head() const { return head_; }
    // Set when the server announced the length of a body that comes unchanged.
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    // The next piece of the body; 0 at its end.
    Result<std::size_t> read(char* buffer, std::size_t capacity);

private:
    Exchange(std::string where, int connect_timeout_ms, const Deadline& deadline)
        : where_(std::move(where)), connect_timeout_ms_(connect_timeout_ms), deadline_(deadline) {}

    static Result<Exchange> open(HINTERNET session, int connect_timeout_ms, const HttpRequest& request,
                                 const Deadline& deadline);
    Status limit_next_call(std::string_view stage);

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

// WinHTTP's own redirects would carry credentials to other hosts, and
// Wine's skip 303 and 308, so redirects are followed here under the rule the
// other platform uses too.
Result<Exchange> Exchange::start(HINTERNET session, int connect_timeout_ms, const HttpRequest& request,
                                 const Deadline& deadline) {
    // Copied only when a redirect changes it.
    std::optional<HttpRequest> redirected;
    const HttpRequest* current = &request;
    if (request.secure_only) {
        const auto first = parse_url(request.url);
        if (!first) return fail("invalid URL: " + request.url);
        if (Status allowed = check_secure_hop(nullptr, *first); !allowed) return fail(allowed.error());
    }
    for (int hop = 0;; ++hop) {
        auto ex = open(session, connect_timeout_ms, *current, deadline);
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
        if (!redirected) redirected = request;
        redirect_request(*redirected, ex->head_.status, *from, *to);
        current = &*redirected;
    }
}

// Sends one request and waits for its status and headers.
Result<Exchange> Exchange::open(HINTERNET session, int connect_timeout_ms, const HttpRequest& request,
                                const Deadline& deadline) {
    auto target = crack_url(request.url);
    if (!target) return fail(target.error());
    auto extra_headers = request_header_block(request.headers);
    if (!extra_headers) return fail(extra_headers.error());
    if (request.body.size() > MAXDWORD) return fail("request body too large");

    Exchange ex(target->where, connect_timeout_ms, deadline);
    const std::string connect_stage = "connect to " + ex.where_;
    ex.connection_ = InternetHandle(::WinHttpConnect(session, target->host.c_str(), target->port, 0));
    if (!ex.connection_) return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    const std::wstring method = host::win::widen(request.method);
    ex.request_ = InternetHandle(::WinHttpOpenRequest(
        ex.connection_.get(), method.c_str(), target->path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!ex.request_) return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(ex.request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                            sizeof no_redirects)) {
        return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    }

    // Resolving, connecting, the TLS handshake and sending all happen in
    // WinHttpSendRequest, so they share one stage name.
    if (auto limited = ex.limit_next_call(connect_stage); !limited) return fail(limited.error());
    const auto body_size = static_cast<DWORD>(request.body.size());
    void* body = body_size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
    const wchar_t* headers = extra_headers->empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra_headers->c_str();
    const DWORD headers_length = extra_headers->empty() ? 0 : static_cast<DWORD>(-1);
    if (!::WinHttpSendRequest(ex.request_.get(), headers, headers_length, body, body_size, body_size, 0)) {
        return fail(failure_text(connect_stage, ::GetLastError(), deadline));
    }

    const std::string response_stage = "waiting for the response from " + ex.where_;
    if (auto limited = ex.limit_next_call(response_stage); !limited) return fail(limited.error());
    if (!::WinHttpReceiveResponse(ex.request_.get(), nullptr)) {
        return fail(failure_text(response_stage, ::GetLastError(), deadline));
    }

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
    if (auto limited = limit_next_call(stage); !limited) return fail(limited.error());
    // WinHttpReadData waits until the buffer is full, and every byte that
    // arrives restarts its time-out: a body that trickles in would outlast
    // any deadline. Asking for what has arrived returns as soon as anything
    // has, so the deadline is checked again before each wait.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request_.get(), &available))
        return fail(failure_text(stage, ::GetLastError(), deadline_));
    DWORD got = 0;
    const auto ask = static_cast<DWORD>(std::min<std::size_t>({capacity, available, MAXDWORD}));
    if (ask > 0 && !::WinHttpReadData(request_.get(), buffer, ask, &got))
        return fail(failure_text(stage, ::GetLastError(), deadline_));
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
    auto session = open_session(user_agent, 0);
    if (!session) return fail(session.error());
    return WinHttpSession(std::move(*session), connect_timeout ? timeout_ms(connect_timeout->count()) : 0);
}

Result<HttpResponse> WinHttpSession::request(const HttpRequest& request, const Deadline& deadline) const {
    auto exchange = Exchange::start(session_.get(), connect_timeout_ms_, request, deadline);
    if (!exchange) return fail(exchange.error());
    HttpResponse response = exchange->head();
    if (request.head_only) return response;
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

Result<DownloadResponse> WinHttpSession::download(const HttpRequest& request,
                                                  const std::filesystem::path& file,
                                                  const Deadline& deadline) const {
    auto exchange = Exchange::start(session_.get(), connect_timeout_ms_, request, deadline);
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
