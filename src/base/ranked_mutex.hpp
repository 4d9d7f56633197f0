#pragma once
// A mutex with a place in a lock order.

#include <mutex>

namespace tarnevo {

// The bookkeeping of builds with assertions: the calling thread takes, or
// lets go of, a mutex of `rank`. Taking one stops the program when the thread
// already holds one of the same or a higher rank.
void enter_lock_rank(unsigned rank);
void leave_lock_rank(unsigned rank);

// A thread that holds a RankedMutex takes only mutexes of a higher rank.
// Builds with assertions check that on every lock and stop at a wrong order
// (or at a second lock of the same rank, a self-deadlock), so any test that
// merely runs the code shows an inversion that would deadlock only in a rare
// interleaving. What a thread holds is recorded per thread, which is sound
// because no lock is held across a suspension point.
class RankedMutex {
public:
    explicit RankedMutex(unsigned rank) : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
#ifndef NDEBUG
        enter_lock_rank(rank_);  // before blocking, so a wrong order stops instead of hanging
#endif
        mutex_.lock();
    }

    void unlock() {
        mutex_.unlock();
#ifndef NDEBUG
        leave_lock_rank(rank_);
#endif
    }

private:
    std::mutex mutex_;
    [[maybe_unused]] unsigned rank_;
};

}  // namespace tarnevo
