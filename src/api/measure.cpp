/*
 * Runs a measurement for a local request and answers with its report beside the client's state.
 * Both handlers check the local token first, then suspend on an engine routine with the shared
 * measuring tools. A failure becomes an error reply with the routine's own text, and a success
 * goes through one template that takes the report's name and type.
 */
#include "api/measure.hpp"

#include "engine/measure.hpp"
#include "json/record.hpp"
#include "state/snapshot.hpp"

namespace tarnevo::api {

namespace {

// {"ok":true,<name>:<report>,"state":{...}}, the state taken after the measurement.
template <class Report>
Response measured_reply(AppState& app, std::string name, const Report& report) {
    json::Object reply;
    reply.emplace("ok", json::Value(true));
    reply.emplace(std::move(name), json::to_value(report));
    reply.emplace("state", serialize_snapshot_value(snapshot_state(app)));
    return value_reply(http::status::ok, json::Value(std::move(reply)));
}

}  // namespace

boost::asio::awaitable<Response> handle_local_proof(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    // `st` is a reference used again after the suspension, so the caller must keep the handler
    // state alive until the reply is returned.
    auto proof = co_await engine::record_eviction_proof(*st.app, *st.measure);
    if (!proof) co_return error_reply(http::status::internal_server_error, proof.error());
    co_return measured_reply(*st.app, "proof", *proof);
}

boost::asio::awaitable<Response> handle_local_benchmark(const HandlerState& st, const IncomingRequest& in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    auto report = co_await engine::run_first_run_benchmark(*st.app, *st.measure);
    if (!report) co_return error_reply(http::status::bad_request, report.error());
    co_return measured_reply(*st.app, "benchmark", *report);
}

}  // namespace tarnevo::api
