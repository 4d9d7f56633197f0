/*
 * Carries a local API request from its headers to its reply. Router::handle reads the origin,
 * answers oversized headers and preflights itself, and passes the rest to Router::route, which
 * picks a handler by path and then by method. Whatever reply results, handle adds the cross-origin
 * headers last. The router does not check the token: handlers call check_local_token themselves.
 * build_router fills the route table, and the reply helpers give answers their common shapes.
 */
#include "api/frame.hpp"

#include "api/control.hpp"
#include "api/lan.hpp"
#include "api/measure.hpp"
#include "api/pages.hpp"
#include "api/sign_in.hpp"
#include "api/update.hpp"
#include "base/text.hpp"

#include "json/write.hpp"

#include <algorithm>
#include <array>

namespace tarnevo::api {

namespace {

constexpr std::array<std::string_view, 4> EXACT_ORIGINS = {
    "http://127.0.0.1",
    "http://localhost",
    "https://tarnevo.studio",
    "https://www.tarnevo.studio",
};
constexpr std::array<std::string_view, 2> PREFIX_ORIGINS = {"http://127.0.0.1:", "http://localhost:"};

// RFC 9110 token characters, the alphabet of media type names.
bool is_token(std::string_view s) {
    // all_of is true for an empty range, so the empty string has to be refused first.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A media-type parameter: token "=" (token / quoted-string).
bool is_parameter(std::string_view p) {
    p = trim_ows(p);
    auto eq = p.find('=');
    if (eq == std::string_view::npos || !is_token(p.substr(0, eq))) return false;
    auto value = p.substr(eq + 1);
    // The size test keeps a single quote mark from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return true;
    return is_token(value);
}

// Without a '?' find gives npos and substr keeps the whole target; "/local/state?x=1" becomes
// "/local/state".
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

// In Beast 11 stands for HTTP/1.1.
Response empty_reply(http::status status) {
    Response r{status, 11};
    return r;
}

Response text_reply(http::status status, std::string text) {
    Response r{status, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(text);
    return r;
}

Response json_reply(http::status status, std::string body) {
    Response r{status, 11};
    r.set(http::field::content_type, "application/json");
    r.body() = std::move(body);
    return r;
}

// The text goes through the JSON writer, so quotes or line breaks in an error message cannot break
// the reply.
Response error_reply(http::status status, std::string_view text) {
    json::Object reply;
    reply.emplace("error", json::Value(text));
    return value_reply(status, json::Value(std::move(reply)));
}

Response value_reply(http::status status, const json::Value& value) {
    return json_reply(status, json::write_compact(value));
}

// Joins the two as "prefix: reason". Declared in the header because the decode_json_body template
// calls it.
Response body_refusal(http::status status, std::string_view prefix, std::string_view reason) {
    std::string text(prefix);
    text += ": ";
    text += reason;
    return text_reply(status, std::move(text));
}

bool origin_allowed(std::string_view origin) {
    for (auto exact : EXACT_ORIGINS) {
        if (origin == exact) return true;
    }
    for (auto prefix : PREFIX_ORIGINS) {
        if (origin.starts_with(prefix)) return true;
    }
    return false;
}

std::optional<std::string> request_origin(const http::fields& headers) {
    auto it = headers.find(http::field::origin);
    if (it == headers.end()) return std::nullopt;
    std::string_view value = it->value();
    // An allowed origin is echoed into a response header, so a value with control characters is
    // treated as if no origin had been sent.
    if (!is_visible_ascii_or_tab(value)) return std::nullopt;
    return std::string(value);
}

void write_cors_headers(http::fields& headers, const std::optional<std::string>& origin, bool allowed) {
    if (allowed && origin) {
        // The caller's own origin is echoed, not a wildcard, so the reply differs by origin and
        // Vary has to tell caches so. An origin that is not allowed gets none of these headers,
        // and the browser then withholds the reply from the page.
        headers.set("access-control-allow-origin", *origin);
        headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
        headers.set("access-control-allow-headers", "Content-Type, x-tarnevo-local-token");
        headers.set("access-control-allow-private-network", "true");
        headers.set("vary", "Origin");
    }
    headers.set("cross-origin-resource-policy", "cross-origin");
}

std::optional<Response> check_local_token(const UiAuth& auth, const http::fields& headers) {
    auto it = headers.find(TOKEN_HEADER);
    // The end test must come before the iterator is read. An empty configured token matches
    // nothing; without that test an empty header would equal it.
    const bool pass = it != headers.end() && is_visible_ascii_or_tab(it->value()) && !auth.token.empty() &&
                      equal_constant_time(it->value(), auth.token);
    if (pass) return std::nullopt;
    return error_reply(http::status::forbidden, "invalid local UI token");
}

bool is_json_content_type(std::string_view value) {
    if (!is_visible_ascii_or_tab(value)) return false;
    auto semicolon = value.find(';');
    std::string_view essence = trim_ows(value.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    // `semicolon` is a position in `value`, `next` one in `rest`, hence the sum. In
    // "application/json;a=1;b=2" the first is 16 and next is 3, which gives 20, the second
    // semicolon. A trailing semicolon leaves an empty parameter, and the value is refused.
    while (semicolon != std::string_view::npos) {
        auto rest = value.substr(semicolon + 1);
        auto next = rest.find(';');
        if (!is_parameter(rest.substr(0, next))) return false;
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
    }
    if (!equals_ignoring_ascii_case(type, "application")) return false;
    if (equals_ignoring_ascii_case(subtype, "json")) return true;
    // The size test comes first because the subtraction would wrap around for a subtype shorter
    // than five characters.
    return subtype.size() >= 5 && equals_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

boost::asio::awaitable<Response> Router::route(const IncomingRequest& in) const {
    const std::string_view path = path_of(in.message.target());
    const Route* found = nullptr;
    // Exact paths are tried before prefixes, so a prefix route cannot hide an exact one, whatever
    // order they were added in.
    for (const auto& r : routes_) {
        if (!r.below && r.path == path) {
            found = &r;
            break;
        }
    }
    if (!found) {
        for (const auto& r : routes_) {
            if (r.below && path.size() > r.path.size() && path.starts_with(r.path)) {
                found = &r;
                break;
            }
        }
    }
    if (!found) co_return empty_reply(http::status::not_found);
    const auto method = in.message.method();
    // The path alone has chosen the route, so a wrong method ends in 405 here and no other route
    // is tried.
    if (std::find(found->methods.begin(), found->methods.end(), method) == found->methods.end()) {
        co_return empty_reply(http::status::method_not_allowed);
    }
    co_return co_await found->handler(state_, in);
}

// The coroutine keeps references to the router and the request across its awaits, so both must
// outlive it.
boost::asio::awaitable<Response> Router::handle(const IncomingRequest& in) const {
    const auto origin = request_origin(in.message);
    const bool allowed = origin && origin_allowed(*origin);
    // Preflights end here, before routing: every path answers them alike.
    Response response;
    if (in.header_too_large) {
        // No header arrived whole, so there is no origin to answer; the
        // refusal still leaves through the origin layer.
        response = empty_reply(http::status::request_header_fields_too_large);
    } else if (in.message.method() == http::verb::options) {
        response = empty_reply(http::status::no_content);
    } else {
        response = co_await route(in);
    }
    // Written for refusals and errors as well, so a page from an allowed origin can read a 404 or
    // 403 and not just see a failed request.
    write_cors_headers(response, origin, allowed);
    co_return response;
}

boost::asio::awaitable<Response> handle_local_preflight(const HandlerState&, const IncomingRequest&) {
    co_return empty_reply(http::status::no_content);
}

Router build_router(HandlerState state) {
    using http::verb;
    Router router(std::move(state));
    router.add({"/boot", false, {verb::get}, serve_boot_page});
    router.add({"/favicon.ico", false, {verb::get}, serve_favicon});
    router.add({"/", false, {verb::get}, serve_dashboard_page});
    router.add({"/local/state", false, {verb::get, verb::options}, handle_local_state});
    // with_record turns a handler that takes a record into the two-argument form a route holds.
    // The body is decoded first, so a malformed one is refused before the handler gets to its
    // token check.
    router.add({"/local/session",
                false,
                {verb::post, verb::options},
                Router::with_record<SessionSyncReq>(handle_session_sync)});
    router.add({"/local/login/email",
                false,
                {verb::post, verb::options},
                Router::with_record<EmailLoginReq>(handle_email_login)});
    router.add({"/local/login/key",
                false,
                {verb::post, verb::options},
                Router::with_record<KeyLoginReq>(handle_key_login)});
    router.add({"/local/signout", false, {verb::post, verb::options}, handle_local_signout});
    router.add({"/local/toggle",
                false,
                {verb::post, verb::options},
                Router::with_record<ToggleReq>(handle_local_toggle)});
    router.add({"/local/settings",
                false,
                {verb::post, verb::options},
                Router::with_record<SettingsReq>(handle_local_settings)});
    // Routes added without with_record hand the request over as it came: no JSON content type is
    // demanded and no body decoded on the way.
    router.add({"/local/proof", false, {verb::post, verb::options}, handle_local_proof});
    router.add({"/local/benchmark", false, {verb::post, verb::options}, handle_local_benchmark});
    router.add({"/local/lan/advertise",
                false,
                {verb::post, verb::options},
                Router::with_record<LanAdvertiseReq>(handle_lan_advertise)});
    router.add({"/local/lan/stop", false, {verb::post, verb::options}, handle_lan_stop});
    router.add({"/local/update", false, {verb::post, verb::options}, handle_local_update});
    router.add({"/local/uninstall", false, {verb::post, verb::options}, handle_local_uninstall});
    router.add({"/local/quit", false, {verb::post, verb::options}, handle_local_quit});
    // Catches the paths under /local/ that have no exact route: a GET of "/local/other" finds this
    // one, fails on the method and gets 405, not 404. "/local/" itself is not longer than the
    // prefix and gets 404.
    router.add({"/local/", true, {verb::options}, handle_local_preflight});
    return router;
}

}  // namespace tarnevo::api
