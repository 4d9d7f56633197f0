/*
 * Remembers the last search result, including a miss. Only find() searches, and it does so under
 * the lock, so other callers wait for that one search instead of starting their own.
 */
#include "host/program_lookup.hpp"

#include <utility>

namespace tarnevo::host {

ProgramLookup::ProgramLookup(std::string program, Clock::duration max_age, Locate locate)
    : program_(std::move(program)), max_age_(max_age), locate_(std::move(locate)) {}

std::optional<std::string> ProgramLookup::find(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // An answer exactly max_age old is searched for again; known_missing() uses the strict
    // opposite, so the two agree at the boundary.
    if (!looked_at_ || now - *looked_at_ >= max_age_) {
        found_ = locate_(program_);
        looked_at_ = now;
    }
    return found_;
}

bool ProgramLookup::known_missing(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return looked_at_ && now - *looked_at_ < max_age_ && !found_;
}

}  // namespace tarnevo::host
