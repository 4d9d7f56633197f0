#include "cas/lan_server.hpp"

#include "base/text.hpp"
#include "cas/beacon.hpp"
#include "cas/digest.hpp"
#include "cas/fetch.hpp"
#include "net/listener.hpp"
#include "net/url.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace tarnevo::cas {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view ROUTE_PREFIX = "/lan/asset/";

// A desk fetches one asset at a time, so one source address needs few
// connections, and no café has this many desks fetching from one neighbour
// at once. Each served connection holds a socket and an open file: the caps
// keep the asset server to about 512 descriptors whatever the LAN sends,
// well inside the 1024 a Linux session gives by default, and the rest stays
// for the local API, the engine and its tasks.
constexpr std::size_t LAN_MAX_CONNECTIONS = 256;
constexpr std::size_t LAN_MAX_PER_SOURCE = 16;
// A desk sends its whole request at once right after connecting.
constexpr std::chrono::seconds LAN_REQUEST_DEADLINE{10};
// A response may take this long, plus its body at the slowest rate worth
// serving. 1 MiB/s is slower than any wired LAN and most Wi-Fi, so a real
// desk never meets the limit (it gives up on a peer after a minute anyway),
// while a reader that takes a trickle holds its slot for a bounded time: a
// 4 GiB asset at most 70 minutes, 10 MiB at most 70 s.
constexpr std::chrono::seconds LAN_RESPONSE_FLOOR{60};
constexpr std::uint64_t LAN_SLOWEST_BYTES_PER_SECOND = 1024 * 1024;

net::Response empty_answer(unsigned status) {
    net::Response answer{static_cast<http::status>(status), 11};
    return answer;
}

}  // namespace

LanAssetAnswer serve_lan_asset(CasStore& store, std::string_view digest,
                               std::optional<std::string_view> proof) {
    const std::string lowered = ascii_lower(digest);
    if (!is_sha256_hex(lowered)) return {400, std::nullopt};

    std::string expected;
    {
        std::lock_guard lock(store.mutex);
        if (store.cafe_id.empty() || is_signed_out_key(store.auth_hash)) return {403, std::nullopt};
        expected = cas_auth_digest(store.cafe_id, lowered, store.auth_hash);
    }
    // A header with bytes no proof can hold is the same as none.
    const std::string_view presented = proof && is_visible_ascii_or_tab(*proof) ? *proof : std::string_view{};
    if (!equal_constant_time(presented, expected)) return {403, std::nullopt};

    const auto path = resolve_cas_path(store, lowered);
    if (!path) return {400, std::nullopt};
    // Opened, not read: the connection streams it. An open handle keeps the
    // content even if the cap removes the name meanwhile.
    auto file = host::ReadFile::open(*path);
    if (!file) return {404, std::nullopt};
    return {200, std::move(*file)};
}

net::Reply route_lan_request(CasStore& store, const net::IncomingRequest& in) {
    if (in.header_too_large) return empty_answer(431);
    std::string_view target = in.message.target();
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(ROUTE_PREFIX)) return empty_answer(404);
    const std::string_view segment = target.substr(ROUTE_PREFIX.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return empty_answer(404);
    const http::verb method = in.message.method();
    if (method != http::verb::get && method != http::verb::head) return empty_answer(405);
    const auto digest = net::percent_decode(segment);
    if (!digest || !is_valid_utf8(*digest)) return empty_answer(400);

    std::optional<std::string_view> proof;
    if (auto it = in.message.find(CAS_AUTH_HEADER); it != in.message.end()) proof = it->value();
    LanAssetAnswer answer = serve_lan_asset(store, *digest, proof);
    if (!answer.file) return empty_answer(answer.status);
    net::Response head = empty_answer(200);
    head.set(http::field::content_type, "application/octet-stream");
    return net::Reply(std::move(head), std::move(*answer.file));
}

net::ServerLimits lan_server_limits() {
    net::ServerLimits limits;
    limits.max_connections = LAN_MAX_CONNECTIONS;
    limits.max_per_source = LAN_MAX_PER_SOURCE;
    limits.request_deadline = LAN_REQUEST_DEADLINE;
    limits.accepts_body = false;
    // Desks ask once per connection; a connection that could carry request
    // after request would never meet the deadlines above.
    limits.keep_alive = false;
    limits.response_deadline = [](std::uint64_t body_bytes) -> std::chrono::steady_clock::duration {
        return LAN_RESPONSE_FLOOR + std::chrono::seconds(body_bytes / LAN_SLOWEST_BYTES_PER_SECOND);
    };
    return limits;
}

asio::awaitable<void> serve_lan_assets(std::shared_ptr<CasStore> store, tcp::acceptor listener,
                                       asio::awaitable<void> stop_signal, net::ServerLimits limits) {
    auto handler = [store](const net::IncomingRequest& in) -> asio::awaitable<net::Reply> {
        co_return route_lan_request(*store, in);
    };
    // Nothing is logged for this server: a broken peer connection is the peer's business.
    co_await net::serve_http(
        std::move(listener), handler, std::move(stop_signal), [](const std::string&) {}, std::move(limits));
}

asio::awaitable<void> cas_lan_server(std::shared_ptr<CasStore> store) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = net::open_listener(executor, tcp::endpoint(asio::ip::address_v4::any(), LAN_ASSET_PORT),
                                       net::PortRebind::at_once);
    if (!listener) co_return;
    // It serves until the runtime ends; there is nothing to finish gracefully.
    auto forever = [](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer never(ex, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
    };
    co_await serve_lan_assets(std::move(store), std::move(*listener), forever(executor));
}

}  // namespace tarnevo::cas
