#pragma once
// What every request to the local control API meets before and after its
// handler: the route table, the origin layer, the token check, the decoding of
// JSON request records, and the shapes of the replies.

#include "base/notify.hpp"
#include "engine/measure.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "net/http_server.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnevo::engine {
// What the self-update touches outside the client (engine/self_update.hpp).
struct UpdateHost;
}  // namespace tarnevo::engine

namespace tarnevo::api {

namespace http = boost::beast::http;
using net::IncomingRequest;
using net::Response;

// The per-run token of the local UI: never stored, never logged.
struct UiAuth {
    std::string token;
};

// What every route receives.
struct HandlerState {
    std::shared_ptr<AppState> app;
    std::shared_ptr<const UiAuth> auth;
    std::shared_ptr<ShutdownNotify> shutdown;
    // The measurements that run on the blocking pool.
    std::shared_ptr<const engine::MeasureTools> measure;
    // None: the running client's own.
    std::shared_ptr<const engine::UpdateHost> update = nullptr;
};

inline constexpr std::string_view TOKEN_HEADER = "x-tarnevo-local-token";

// Replies.
Response empty_reply(http::status status);
Response text_reply(http::status status, std::string text);
Response json_reply(http::status status, std::string body);
// {"error": text}
Response error_reply(http::status status, std::string_view text);
// A value tree written compactly, keys sorted at every depth.
Response value_reply(http::status status, const json::Value& value);

// The origin layer.
bool origin_allowed(std::string_view origin);
// The first Origin header, or none when absent or holding bytes other than visible ASCII and TAB.
std::optional<std::string> request_origin(const http::fields& headers);
void write_cors_headers(http::fields& headers, const std::optional<std::string>& origin, bool allowed);

// None when the token header matches; else the ready 403 reply.
std::optional<Response> check_local_token(const UiAuth& auth, const http::fields& headers);

bool is_json_content_type(std::string_view value);

// A request record decoded from the body, or the refusal to answer instead.
template <class Record>
std::variant<Record, Response> decode_json_body(const IncomingRequest& in);

using Handler = std::function<boost::asio::awaitable<Response>(const HandlerState&, const IncomingRequest&)>;

struct Route {
    std::string path;    // a literal path, or a prefix ending in '/' when `below` is set
    bool below = false;  // matches any path with at least one more character after `path`
    std::vector<http::verb> methods;
    Handler handler;
};

class Router {
public:
    explicit Router(HandlerState state) : state_(std::move(state)) {}

    void add(Route route) { routes_.push_back(std::move(route)); }
    // Wraps a handler that takes a decoded record: the body is decoded before
    // the handler runs, and a refusal ends the request there.
    template <class Record, class F>
    static Handler with_record(F f);

    // The whole request path: origin layer, routing, decoding, handler, origin layer.
    boost::asio::awaitable<Response> handle(const IncomingRequest& in) const;

private:
    boost::asio::awaitable<Response> route(const IncomingRequest& in) const;

    HandlerState state_;
    std::vector<Route> routes_;
};

// The local API's routes with the handlers this build has.
Router build_router(HandlerState state);

boost::asio::awaitable<Response> handle_local_preflight(const HandlerState& st, const IncomingRequest& in);

// --- templates ---

Response body_refusal(http::status status, std::string_view prefix, std::string_view reason);

template <class Record>
std::variant<Record, Response> decode_json_body(const IncomingRequest& in) {
    auto content_type = in.message.find(http::field::content_type);
    if (content_type == in.message.end() || !is_json_content_type(content_type->value())) {
        return text_reply(http::status::unsupported_media_type,
                          "Expected request with `Content-Type: application/json`");
    }
    if (in.body_read == net::BodyRead::too_large) {
        return body_refusal(http::status::payload_too_large, "Failed to buffer the request body",
                            "length limit exceeded");
    }
    if (in.body_read == net::BodyRead::failed) {
        return body_refusal(http::status::bad_request, "Failed to buffer the request body", in.body_error);
    }
    auto decoded = json::decode_record<Record>(in.message.body());
    if (decoded.ok()) return std::move(decoded.value());
    const json::ParseError& refusal = decoded.error();
    if (refusal.kind == json::ParseError::Kind::syntax) {
        return body_refusal(http::status::bad_request, "Failed to parse the request body as JSON",
                            refusal.reason);
    }
    return body_refusal(http::status::unprocessable_entity,
                        "Failed to deserialize the JSON body into the target type", refusal.reason);
}

template <class Record, class F>
Handler Router::with_record(F f) {
    return [f = std::move(f)](const HandlerState& st,
                              const IncomingRequest& in) -> boost::asio::awaitable<Response> {
        auto decoded = decode_json_body<Record>(in);
        if (auto* refusal = std::get_if<Response>(&decoded)) co_return std::move(*refusal);
        co_return co_await f(st, in, std::move(std::get<Record>(decoded)));
    };
}

}  // namespace tarnevo::api
