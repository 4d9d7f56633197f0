// Feeds arbitrary text to the URL reader and to the resolution of redirect
// targets. The first line is read as a URL (and as a WebSocket URL) and is the
// base; the rest is a Location header against it (against a fixed base when
// the first line is no URL; the whole input when there is one line only).
// Every URL accepted must write back to text that reads again to the same
// URL, and credentials must never follow a redirect to another origin.
#include "check.hpp"

#include "cas/fetch.hpp"
#include "net/redirect.hpp"
#include "net/url.hpp"

#include <cstdint>
#include <string_view>

namespace {

using tarnevo::net::Url;

bool same_place(const Url& a, const Url& b) {
    return a.https == b.https && a.host == b.host && a.port == b.port && a.target == b.target;
}

void check_round_trip(const Url& url) {
    FUZZ_CHECK(!url.host.empty());
    FUZZ_CHECK(!url.target.empty() && url.target.front() == '/');
    FUZZ_CHECK(url.target.find('#') == std::string::npos);
    const auto again = tarnevo::net::parse_url(url.text());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_place(*again, url));
    FUZZ_CHECK(again->userinfo.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = text.find('\n');
    const std::string_view first = text.substr(0, line_end);
    const std::string_view location = line_end == std::string_view::npos ? first : text.substr(line_end + 1);

    const auto base = tarnevo::net::parse_url(first);
    if (base) check_round_trip(*base);
    // A base URL is one of those, with nothing after its path.
    if (tarnevo::net::is_base_url(first)) {
        FUZZ_CHECK(base.has_value() && base->userinfo.empty());
        FUZZ_CHECK(first.find_first_of("?#") == std::string_view::npos);
    }
    if (const auto ws = tarnevo::net::parse_websocket_url(first)) check_round_trip(*ws);
    if (const auto decoded = tarnevo::net::percent_decode(first)) FUZZ_CHECK(decoded->size() <= first.size());

    static const Url fallback = *tarnevo::net::parse_url("https://example.com:8443/a/b/c?from=/x/y");
    const Url& from = base ? *base : fallback;
    const auto to = tarnevo::net::resolve_location(from, location);
    if (!to) return 0;
    check_round_trip(*to);

    // A POST with credentials, redirected as the clients redirect it.
    tarnevo::net::HttpRequest request;
    request.method = "POST";
    request.url = from.text();
    request.headers = {{"Authorization", "Bearer t"},
                       {"Cookie", "c=1"},
                       {"X-Tarnevo-Cas-Auth", "p"},
                       {"Content-Type", "application/json"},
                       {"Accept", "*/*"}};
    request.body = "{}";
    request.credential_headers = {std::string(tarnevo::cas::CAS_AUTH_HEADER)};
    tarnevo::net::redirect_request(request, 302, from, *to);
    FUZZ_CHECK(request.method == "GET" && request.body.empty());
    FUZZ_CHECK(request.url == to->text());
    const std::size_t kept = to->origin() == from.origin() ? 4 : 1;
    FUZZ_CHECK(request.headers.size() == kept);
    return 0;
}
