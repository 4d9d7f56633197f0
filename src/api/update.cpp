/*
 * Applies an update on a local request and answers with its version. The handler checks the token,
 * then waits for the engine's update, which is also given the shared shutdown notification. Only a
 * success starts the separate exit task.
 */
#include "api/update.hpp"

#include "base/spawn.hpp"
#include "engine/self_update.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnevo::api {

boost::asio::awaitable<Response> handle_local_update(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    const engine::UpdateHost host = st.update ? *st.update : engine::system_update_host(*st.app);
    auto version = co_await engine::apply_self_update_until_shutdown(*st.app, host, *st.shutdown);
    if (!version) co_return error_reply(http::status::bad_request, version.error());

    // (The executor is fetched on its own: g++ 12 mishandles temporaries
    // beside a co_await among a call's arguments.)
    const auto executor = co_await boost::asio::this_coro::executor;
    // The log callback may run after this request has ended, so it holds its own share of the
    // state.
    std::shared_ptr<AppState> app = st.app;
    // Spawned rather than awaited, so the reply can be returned while the exit is still pending.
    spawn_logged(
        executor, [app](std::string line) { append_log(*app, "warn", std::move(line)); }, "Update exit",
        engine::exit_after_update(st.shutdown));

    json::Object reply;
    reply.emplace("ok", json::Value(true));
    reply.emplace("version", json::Value(std::move(*version)));
    co_return value_reply(http::status::ok, json::Value(std::move(reply)));
}

}  // namespace tarnevo::api
