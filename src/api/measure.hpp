#pragma once
// Measuring on demand: the eviction proof and the first-run benchmark. Both
// ignore the request body and answer once the measurement is done.

#include "api/frame.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarnevo::api {

// POST /local/proof: {"ok","proof","state"}, or 500 with the proof's failure.
boost::asio::awaitable<Response> handle_local_proof(const HandlerState& st, const IncomingRequest& in);
// POST /local/benchmark: {"benchmark","ok","state"}, or 400 with the benchmark's failure.
boost::asio::awaitable<Response> handle_local_benchmark(const HandlerState& st, const IncomingRequest& in);

}  // namespace tarnevo::api
