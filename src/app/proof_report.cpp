/*
 * Turns the eviction proof's report into indented JSON through the record serializer.
 */
#include "app/proof_report.hpp"

#include "json/record.hpp"

namespace tarnevo::app {

std::string write_eviction_proof_json(const EvictionProofReport& report) {
    return json::to_pretty(report);
}

}  // namespace tarnevo::app
