#pragma once
// The in-memory log of operator-visible events: the newest 120 entries.

#include "state/records.hpp"

#include <cstddef>
#include <vector>

namespace tarnevo {

class LogRing {
public:
    static constexpr std::size_t CAPACITY = 120;

    // Storage is taken once; pushing never grows it.
    LogRing() { slots_.reserve(CAPACITY); }

    void push(LogEntry entry);
    std::size_t size() const { return slots_.size(); }
    // Oldest first.
    std::vector<LogEntry> entries() const;
    const LogEntry& oldest() const { return slots_[slots_.size() < CAPACITY ? 0 : head_]; }

private:
    std::vector<LogEntry> slots_;
    std::size_t head_ = 0;  // once full: index of the oldest entry, the next to be replaced
};

}  // namespace tarnevo
