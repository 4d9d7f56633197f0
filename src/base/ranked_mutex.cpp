#include "base/ranked_mutex.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>

namespace tarnevo {

namespace {

// Ranks only rise within a thread, so it holds at most one mutex per rank.
struct HeldRanks {
    std::array<unsigned, 8> ranks{};
    std::size_t count = 0;
};

thread_local HeldRanks held;

}  // namespace

void enter_lock_rank(unsigned rank) {
    const auto end = held.ranks.begin() + static_cast<std::ptrdiff_t>(held.count);
    [[maybe_unused]] const bool in_order =
        std::none_of(held.ranks.begin(), end, [rank](unsigned h) { return h >= rank; });
    assert(in_order && "lock order: a mutex taken while one of the same or a later rank is held");
    assert(held.count < held.ranks.size() && "lock order: more mutexes held at once than there are ranks");
    if (held.count < held.ranks.size()) held.ranks[held.count++] = rank;
}

void leave_lock_rank(unsigned rank) {
    // Mutexes may be let go of in any order; the one of this rank leaves the record.
    const auto end = held.ranks.begin() + static_cast<std::ptrdiff_t>(held.count);
    const auto found = std::find(held.ranks.begin(), end, rank);
    if (found == end) return;
    *found = held.ranks[held.count - 1];
    --held.count;
}

}  // namespace tarnevo
