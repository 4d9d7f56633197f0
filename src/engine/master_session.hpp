#pragma once
// The desk's one session with the scheduler ("master"): connect, announce,
// report the desk state and heartbeats, run each task in place and answer
// it, and reconnect after every failure, for the life of the process.

#include "base/result.hpp"
#include "json/value.hpp"
#include "net/websocket.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnevo::engine {

// "https://X///" -> "wss://X/ws/master", "http://X" -> "ws://X/ws/master",
// anything else gets "wss://" put in front. Scheme prefixes are matched in
// lower case only.
std::string master_url_from(std::string_view api_url);

struct MasterTimings {
    std::chrono::milliseconds wait_or_wake{5000};  // after a paused, offline or failed attempt
    std::chrono::milliseconds after_hello_failed{4000};
    std::chrono::milliseconds after_session{5000};
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds free_repeat{30000};  // "free" is reported again this often
};

// Everything the session reaches outside itself, so tests can stand in for it.
struct MasterHooks {
    std::function<boost::asio::awaitable<Result<std::shared_ptr<net::WebSocket>>>(std::string url)> connect;
    std::function<boost::asio::awaitable<bool>(AppState&)> check_internet;
    std::function<boost::asio::awaitable<void>(AppState&)> refresh_status;
    // Each returns the compact JSON of its one answer.
    std::function<boost::asio::awaitable<std::string>(AppState&, const json::Value&)> run_render;
    std::function<boost::asio::awaitable<std::string>(AppState&, const json::Value&)> run_compute;
    // Whole seconds since the last input, for the hello; 0 when unknown.
    std::function<std::uint64_t()> hello_idle_secs;
    MasterTimings timings;
};

// Pass after pass, for ever. Run it on a strand: the connection's reads and
// writes share it.
boost::asio::awaitable<void> run_master_session(std::shared_ptr<AppState> state, MasterHooks hooks);

}  // namespace tarnevo::engine
