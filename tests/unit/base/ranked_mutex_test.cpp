#include "base/ranked_mutex.hpp"

#include <gtest/gtest.h>

namespace tarnevo {
namespace {

TEST(RankedMutexDeathTest, AWrongOrderStopsAtTheLockThatBreaksIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "the order is checked in builds with assertions";
#else
    RankedMutex first(1);
    RankedMutex second(2);
    EXPECT_DEATH(
        {
            second.lock();
            first.lock();
        },
        "lock order");
    // Taking a mutex this thread holds already would never return.
    EXPECT_DEATH(
        {
            second.lock();
            second.lock();
        },
        "lock order");

    // Let go of in either order, the record stays right: the order passes
    // again, and the wrong one still stops.
    first.lock();
    second.lock();
    first.unlock();
    second.unlock();
    first.lock();
    second.lock();
    second.unlock();
    first.unlock();
    EXPECT_DEATH(
        {
            second.lock();
            first.lock();
        },
        "lock order");
#endif
}

}  // namespace
}  // namespace tarnevo
