#pragma once
// The small part of URL handling an HTTP client needs: absolute http(s)
// URLs, redirect targets, and which hosts skip the proxy. Parsing,
// resolution and percent-decoding are Boost.URL's, under RFC 3986.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::net {

struct Url {
    bool https = false;
    std::string userinfo;  // still percent-encoded, as in the text
    std::string host;      // without brackets for IPv6; ASCII-lower-cased
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"; the fragment dropped

    // "host" or "host:port" as a Host header or CONNECT target writes it.
    std::string authority(bool always_port = false) const;
    std::string origin() const;  // scheme, host and port
    std::string text() const;    // the URL without userinfo and fragment
};

// http and https only; a missing port takes the scheme's default.
std::optional<Url> parse_url(std::string_view text);

// Whether `text` can stand as a base URL that request paths are appended to:
// an http or https URL as `parse_url` takes it, without user information, a
// query or a fragment. Behind a '?' or '#' an appended path is no path at
// all, and credentials in the address would go to whoever it names.
bool is_base_url(std::string_view text);

// ws and wss only, by the same rules; `https` then means wss (TLS), and the
// default ports are those of http and https.
std::optional<Url> parse_websocket_url(std::string_view text);

// The URL a Location header leads to from `base`, resolved as RFC 3986 says:
// "../x" against "/a/b/c" is "/a/x", and a reference of only a query or a
// fragment keeps the base's path. None unless it leads to http or https.
std::optional<Url> resolve_location(const Url& base, std::string_view location);

// "localhost", a name below it, or a loopback address (a parsed URL's host:
// lower case, IPv6 without brackets): a host only this machine can be.
bool is_loopback_host(std::string_view host);

// None when a '%' does not start an escape of two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// The proxy settings the standard environment variables describe.
struct ProxyRules {
    std::optional<Url> http_proxy;   // for http:// targets
    std::optional<Url> https_proxy;  // for https:// targets, by CONNECT
    std::vector<std::string> no_proxy;
    bool no_proxy_all = false;

    // Lower-case names win over upper-case ones; ALL_PROXY fills what is unset.
    static ProxyRules from_environment();

    // The proxy to use for a target, or none to go direct. Loopback targets
    // always go direct: a proxy elsewhere cannot reach this machine's loopback.
    std::optional<Url> proxy_for(const Url& target) const;
};

}  // namespace tarnevo::net
