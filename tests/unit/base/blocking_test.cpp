#include "base/blocking.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarnevo {
namespace {

TEST(RunBlockingTest, GivesTheResultOrTheTextOfWhatTheWorkThrew) {
    boost::asio::thread_pool pool(1);
    const auto run = [&](auto work) { return test::run_async(run_blocking(pool, std::move(work))); };

    const Result<int> answered = run([] { return 42; });
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(*answered, 42);

    const Result<int> failed = run([]() -> int { throw std::runtime_error("probe crashed"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "probe crashed");

    const Result<int> odd = run([]() -> int { throw 7; });
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "unknown exception");

    // A failure the work returns stays the work's own, apart from one it threw.
    const Result<Result<int>> refused = run([]() -> Result<int> { return fail("no such file"); });
    ASSERT_TRUE(refused.ok()) << refused.error();
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error(), "no such file");
    pool.join();
}

}  // namespace
}  // namespace tarnevo
