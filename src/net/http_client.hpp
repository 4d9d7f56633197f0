#pragma once
// The one HTTP client every request of the desk goes through. Linux speaks
// HTTP itself over Asio with OpenSSL; Windows hands requests to WinHTTP so
// that the system's TLS, certificate store and proxy rules apply.

#include "base/result.hpp"
#include "net/http_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnevo::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest body `request` keeps in memory; bigger answers go through `download`.
inline constexpr std::uint64_t MAX_IN_MEMORY_BODY = 64ULL * 1024 * 1024;

// 200-299: the server did what was asked, and the body is the answer.
constexpr bool is_2xx(unsigned status) {
    return status >= 200 && status <= 299;
}

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // From the start of the request to the end of the body; replaces the
    // client's own request time-out when set.
    std::optional<std::chrono::milliseconds> timeout;
    // Return as soon as the status and headers are in; the body is not read.
    bool head_only = false;
    // Names of headers that, beside Authorization and Cookie, carry a
    // credential for this origin only: a redirect elsewhere drops them. The
    // module that owns such a header names it here.
    std::vector<std::string> credential_headers = {};
    // For what must come from its sender unaltered (code that will run):
    // every URL of the request, redirects included, uses https, except plain
    // http to this machine's loopback; and no redirect leaves https.
    bool secure_only = false;
};

struct HttpResponse {
    unsigned status = 0;
    HttpHeaders headers;
    std::string body;
    // Set when the status arrived but the body did not; `body` is then partial.
    std::optional<std::string> body_error;

    // The first value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

// A body written to disk as it arrived, hashed on the way.
struct DownloadedFile {
    std::filesystem::path path;  // the file asked for; the caller renames or removes it
    std::string sha256;          // 64 lower-case hex digits
    std::uint64_t size = 0;
};

struct DownloadResponse {
    unsigned status = 0;
    // Only a 2xx body is downloaded; other statuses leave all three empty.
    std::optional<DownloadedFile> file;
    std::optional<std::string> body_error;   // the connection failed mid-body
    std::optional<std::string> write_error;  // the file could not be made or written
};

// Await its calls from a strand (or a single thread): a request's deadline
// handler runs on the caller's executor and must not overlap its other steps.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Fails (with the client's own text) when no status arrived: name
    // resolution, connection, TLS, proxy, time-out before the headers, too
    // many redirects.
    virtual boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest request) = 0;

    // Like `request`, but a 2xx body is written to `file` (created or
    // truncated) while it is hashed, so memory stays small whatever the size.
    // A body that fails part-way leaves no file behind.
    virtual boost::asio::awaitable<Result<DownloadResponse>> download(HttpRequest request,
                                                                      std::filesystem::path file) = 0;
};

// A header name or value holding a control character other than the tab: a
// line break would end the header early and let the rest pass for headers of
// its own, a NUL cuts WinHTTP's header block short, and HTTP allows no other
// control character in a header either (a server or proxy on the way may cut
// or reject the line at it). Credentials that will travel in a header are
// checked with this where they enter.
bool breaks_header_line(std::string_view text);

// Whether every header can be sent as given: a name that is not empty and
// holds no ':', and neither name nor value breaking its line. Both clients
// refuse a request that fails this, with the same text, before they connect.
Status check_request_headers(const HttpHeaders& headers);

// With the settings' user agent and time-outs, or with none of them when
// `settings` is null. Fails only when the platform has no HTTP stack to offer.
Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientSettings* settings);

}  // namespace tarnevo::net
