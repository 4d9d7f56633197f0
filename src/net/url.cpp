#include "net/url.hpp"

#include "base/text.hpp"
#include "host/env.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace tarnevo::net {

namespace {

namespace urls = boost::urls;

// After an authority the path is empty or begins with "/". Boost.URL 1.81
// (Debian 12) does not insist, so "http://host:8o/" would read as port 8 and
// a path "o/".
bool path_fits_authority(const urls::url_view_base& url) {
    return !url.has_authority() || url.encoded_path().empty() || url.encoded_path().starts_with('/');
}

// RFC 3986 drops ".." segments that would climb above the root; Boost.URL
// 1.81 keeps them, resolving "../../../x" against "/a/b/c" to "/../x".
void drop_segments_above_root(urls::url& url) {
    std::string_view path = url.encoded_path();
    const std::size_t length = path.size();
    while (path == "/.." || path.starts_with("/../")) path.remove_prefix(3);
    if (path.size() == length) return;
    url.set_encoded_path(path.empty() ? std::string("/") : std::string(path));
}

// What a request needs of an absolute URL whose scheme is `plain` or
// `secure`. None for another scheme, no host, or a port outside 1-65535.
// Boost.URL has refused already whatever RFC 3986 does not allow, control
// bytes and spaces among it, so nothing here can split a request line or
// smuggle in a header.
std::optional<Url> from_parsed(const urls::url_view_base& parsed, urls::scheme plain, urls::scheme secure) {
    if (parsed.scheme_id() != plain && parsed.scheme_id() != secure) return std::nullopt;
    if (!parsed.has_authority() || !path_fits_authority(parsed)) return std::nullopt;
    Url url;
    url.https = parsed.scheme_id() == secure;
    if (parsed.has_userinfo()) url.userinfo = std::string(parsed.encoded_userinfo());
    switch (parsed.host_type()) {
        case urls::host_type::name:
        case urls::host_type::ipv4:
            url.host = ascii_lower(parsed.encoded_host());
            break;
        case urls::host_type::ipv6:
            url.host = parsed.host_ipv6_address().to_string();
            break;
        default:  // none, or an IPvFuture literal
            return std::nullopt;
    }
    if (url.host.empty()) return std::nullopt;
    url.port = url.https ? 443 : 80;
    // "host:" with nothing after the colon keeps the default, as RFC 3986 says.
    if (parsed.has_port() && !parsed.port().empty()) {
        // 0 also when the number does not fit in 16 bits.
        if (parsed.port_number() == 0) return std::nullopt;
        url.port = parsed.port_number();
    }
    // The fragment belongs to whoever reads the page; servers never see it.
    // Read as path and query apart: Boost.URL 1.81 can miscount the decoded
    // size of a resolved URL, which its encoded_target() asserts on.
    url.target = std::string(parsed.encoded_path());
    if (parsed.has_query()) url.target += "?" + std::string(parsed.encoded_query());
    if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
    return url;
}

}  // namespace

std::string Url::authority(bool always_port) const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::uint16_t default_port = https ? 443 : 80;
    if (always_port || port != default_port) out += ":" + std::to_string(port);
    return out;
}

std::string Url::origin() const {
    return (https ? "https://" : "http://") + authority();
}

std::string Url::text() const {
    return origin() + target;
}

std::optional<Url> parse_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    return from_parsed(*parsed, urls::scheme::http, urls::scheme::https);
}

bool is_base_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return false;
    return from_parsed(*parsed, urls::scheme::http, urls::scheme::https).has_value();
}

std::optional<Url> parse_websocket_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    return from_parsed(*parsed, urls::scheme::ws, urls::scheme::wss);
}

std::optional<Url> resolve_location(const Url& base, std::string_view location) {
    // An empty reference names the page that answered, which would only ask
    // for the same answer again.
    if (location.empty()) return std::nullopt;
    const auto reference = urls::parse_uri_reference(location);
    if (!reference || !path_fits_authority(*reference)) return std::nullopt;
    // The base as text drops its userinfo: credentials in a URL do not follow
    // a redirect unless the Location names them itself.
    const std::string base_text = base.text();
    const auto from = urls::parse_uri(base_text);
    if (!from) return std::nullopt;
    urls::url to;
    if (!urls::resolve(*from, *reference, to)) return std::nullopt;
    drop_segments_above_root(to);
    return from_parsed(to, urls::scheme::http, urls::scheme::https);
}

std::optional<std::string> percent_decode(std::string_view text) {
    const auto encoded = urls::make_pct_string_view(text);
    if (!encoded) return std::nullopt;
    return encoded->decode();
}

namespace {

std::optional<std::string> first_env(const char* lower_name, const char* upper_name) {
    for (const char* name : {lower_name, upper_name}) {
        if (auto value = host::get_env(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

// A proxy named without a scheme ("proxy:3128") is an HTTP proxy.
std::optional<Url> proxy_url(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (text->find("://") == std::string::npos) return parse_url("http://" + *text);
    // Only plain HTTP proxies are spoken; an https:// proxy URL is not a proxy we can use.
    auto url = parse_url(*text);
    if (url && url->https) return std::nullopt;
    return url;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

ProxyRules ProxyRules::from_environment() {
    ProxyRules rules;
    const auto all = first_env("all_proxy", "ALL_PROXY");
    rules.http_proxy = proxy_url(first_env("http_proxy", "HTTP_PROXY"));
    if (!rules.http_proxy) rules.http_proxy = proxy_url(all);
    rules.https_proxy = proxy_url(first_env("https_proxy", "HTTPS_PROXY"));
    if (!rules.https_proxy) rules.https_proxy = proxy_url(all);
    if (auto list = first_env("no_proxy", "NO_PROXY")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string entry = ascii_lower(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            entry.erase(std::remove(entry.begin(), entry.end(), ' '), entry.end());
            if (entry == "*") rules.no_proxy_all = true;
            // A leading dot or "*." means the same as the bare domain: it and its sub-domains.
            if (entry.starts_with("*.")) entry.erase(0, 2);
            if (entry.starts_with(".")) entry.erase(0, 1);
            if (!entry.empty()) rules.no_proxy.push_back(std::move(entry));
        }
    }
    return rules;
}

std::optional<Url> ProxyRules::proxy_for(const Url& target) const {
    const auto& proxy = target.https ? https_proxy : http_proxy;
    if (!proxy || no_proxy_all || is_loopback_host(target.host)) return std::nullopt;
    for (const std::string& entry : no_proxy) {
        // An entry with a port applies to that port only.
        std::string_view name = entry;
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            if (entry.substr(colon + 1) != std::to_string(target.port)) continue;
            name = std::string_view(entry).substr(0, colon);
        }
        if (target.host == name) return std::nullopt;
        if (target.host.size() > name.size() && target.host.ends_with(name) &&
            target.host[target.host.size() - name.size() - 1] == '.') {
            return std::nullopt;
        }
    }
    return proxy;
}

}  // namespace tarnevo::net
