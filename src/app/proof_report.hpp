#pragma once
// The eviction proof's report as `--bench-evict` prints it. Written here, above
// the host layer that measures it, so the measuring stays free of JSON.

#include "base/records.hpp"

#include <string>

namespace tarnevo::app {

// The report as pretty JSON, without a final line break.
std::string write_eviction_proof_json(const EvictionProofReport& report);

}  // namespace tarnevo::app
