#include "net/url.hpp"

#include "base/text.hpp"
#include "host/env.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace tarnevo::net {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Bytes that would let a URL smuggle a second header line or split the request line.
bool has_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

std::string without_fragment(std::string_view text) { return std::string(text.substr(0, text.find('#'))); }

// "scheme:" ahead of any '/', '?' or '#' makes a reference absolute; read as a
// relative path, "ftp://x/" would quietly send the request to our own host.
bool has_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > text.find_first_of("/?#")) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return alpha(text.front()) && std::all_of(text.begin() + 1, text.begin() + colon, [&](char c) {
               return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

}  // namespace

std::string Url::authority(bool always_port) const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::uint16_t default_port = https ? 443 : 80;
    if (always_port || port != default_port) out += ":" + std::to_string(port);
    return out;
}

std::string Url::origin() const { return (https ? "https://" : "http://") + authority(); }

std::string Url::text() const { return origin() + target; }

std::optional<Url> parse_url(std::string_view text) {
    if (has_control_or_space(text)) return std::nullopt;
    Url url;
    if (starts_with_ci(text, "https://")) {
        url.https = true;
        text.remove_prefix(8);
    } else if (starts_with_ci(text, "http://")) {
        text.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const std::size_t authority_end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, authority_end);
    std::string_view rest = authority_end == std::string_view::npos ? std::string_view{} : text.substr(authority_end);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = ascii_lower(authority.substr(1, close - 1));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(url.host, ec);
        if (ec) return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        url.host = ascii_lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (url.host.empty()) return std::nullopt;
    url.port = url.https ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.target = without_fragment(rest);
    if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
    return url;
}

std::optional<Url> parse_websocket_url(std::string_view text) {
    if (starts_with_ci(text, "wss://")) return parse_url("https://" + std::string(text.substr(6)));
    if (starts_with_ci(text, "ws://")) return parse_url("http://" + std::string(text.substr(5)));
    return std::nullopt;
}

std::optional<Url> resolve_location(const Url& base, std::string_view location) {
    if (location.empty() || has_control_or_space(location)) return std::nullopt;
    if (has_scheme(location)) return parse_url(location);
    if (location.substr(0, 2) == "//") {
        return parse_url(std::string(base.https ? "https:" : "http:") + std::string(location));
    }
    Url next = base;
    next.userinfo.clear();
    if (location.front() == '/') {
        next.target = without_fragment(location);
    } else if (location.front() == '?') {
        next.target = base.target.substr(0, base.target.find('?')) + without_fragment(location);
    } else {
        const std::string path = base.target.substr(0, base.target.find('?'));
        next.target = path.substr(0, path.rfind('/') + 1) + without_fragment(location);
    }
    return next;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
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

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

}  // namespace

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
    if (!proxy || no_proxy_all || is_loopback(target.host)) return std::nullopt;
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
