// The X idle source against a real (virtual) X server that goes away and
// comes back; only Linux reads idle time from X.
#ifndef _WIN32

#include "host/posix/x_idle.hpp"
#include "support/process_watch.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

namespace tarnevo::host::posix {
namespace {

using namespace std::chrono_literals;

constexpr auto PATIENCE = 60s;  // includes a reconnect period

TEST(XIdleSourceTest, ALostDisplayReadsAsInputUntilAServerIsBackOnIt) {
    if (!test::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    for (const auto escape : {XIdleSource::Escape::exit_handler_when_available, XIdleSource::Escape::jump}) {
        SCOPED_TRACE(escape == XIdleSource::Escape::jump ? "jump" : "exit handler");
        test::Xvfb server;
        ASSERT_TRUE(server.running());
        XIdleSource source(server.display(), escape);
        // Nobody types on a fresh server, so its idle time climbs from 0.
        EXPECT_TRUE(test::wait_until([&] { return source.seconds() >= 1; }, PATIENCE));

        server.kill();
        EXPECT_EQ(source.seconds(), 0u);  // this process is still here to compare
        EXPECT_EQ(source.seconds(), 0u);
        XIdleSource late(server.display(), escape);  // opened while no server is there
        EXPECT_EQ(late.seconds(), 0u);

        ASSERT_TRUE(server.restart());
        EXPECT_TRUE(test::wait_until([&] { return source.seconds() >= 1; }, PATIENCE));
        EXPECT_TRUE(test::wait_until([&] { return late.seconds() >= 1; }, PATIENCE));
    }
}

TEST(XIdleSourceTest, WithoutADisplayNameEveryReadingIsZero) {
    XIdleSource source("");
    EXPECT_EQ(source.seconds(), 0u);
}

}  // namespace
}  // namespace tarnevo::host::posix

#endif
