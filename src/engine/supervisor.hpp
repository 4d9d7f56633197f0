#pragma once
// The work engine's start: the background tasks of the asset cache and the
// engine, then the master session, all for the life of the process.

#include "engine/master_session.hpp"
#include "engine/measure.hpp"
#include "engine/task_steps.hpp"
#include "state/app_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace tarnevo::engine {

// The session's real collaborators: the WebSocket client, the service calls,
// the runners and the system's idle time.
MasterHooks production_hooks(RunnerContext context, net::HttpClientSettings settings);

// Spawns the LAN asset server, the beacon sender and listener, the status
// loop, the LAN pairing advert and listener, the idle watch and the GPU
// telemetry loop, then the master session; each on a strand of its own,
// nothing awaited.
void start_engine(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                  std::shared_ptr<AppState> state, std::shared_ptr<const MeasureTools> measure);

}  // namespace tarnevo::engine
