/*
 * Appends until the ring is full, then overwrites the oldest entry in place.
 */
#include "state/log_ring.hpp"

namespace tarnevo {

void LogRing::push(LogEntry entry) {
    if (slots_.size() < CAPACITY) {
        slots_.push_back(std::move(entry));
        return;
    }
    slots_[head_] = std::move(entry);
    head_ = (head_ + 1) % CAPACITY;
}

std::vector<LogEntry> LogRing::entries() const {
    std::vector<LogEntry> out;
    out.reserve(slots_.size());
    // With head_ at 3 and 120 slots, i = 117 wraps to slot 0.
    for (std::size_t i = 0; i < slots_.size(); ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
    return out;
}

}  // namespace tarnevo
