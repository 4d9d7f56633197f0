#include "net/http_client.hpp"

#include <gtest/gtest.h>

namespace tarnevo::net {
namespace {

TEST(Is2xxTest, TakesExactly200To299) {
    const struct {
        unsigned status;
        bool success;
    } cases[] = {
        {0, false},  {101, false}, {199, false}, {200, true},  {201, true},
        {204, true}, {299, true},  {300, false}, {304, false}, {404, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_2xx(c.status), c.success) << c.status;
}

}  // namespace
}  // namespace tarnevo::net
