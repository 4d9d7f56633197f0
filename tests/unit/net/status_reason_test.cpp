#include "net/status_reason.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnevo::net {
namespace {

TEST(ReasonPhraseTest, FollowsTheRegistry) {
    struct Case {
        unsigned status;
        std::string_view phrase;
    };
    for (const Case& c : {
             Case{100, "Continue"},
             Case{103, "Early Hints"},
             Case{200, "OK"},
             Case{204, "No Content"},
             Case{226, "IM Used"},
             Case{308, "Permanent Redirect"},
             Case{404, "Not Found"},
             Case{413, "Content Too Large"},
             Case{421, "Misdirected Request"},
             Case{422, "Unprocessable Content"},
             Case{425, "Too Early"},
             Case{431, "Request Header Fields Too Large"},
             Case{451, "Unavailable For Legal Reasons"},
             Case{503, "Service Unavailable"},
             Case{510, "Not Extended"},
             Case{511, "Network Authentication Required"},
             // Reserved, temporary, unassigned and private codes have none.
             Case{0, ""},
             Case{99, ""},
             Case{104, ""},
             Case{306, ""},
             Case{418, ""},
             Case{444, ""},
             Case{470, ""},
             Case{499, ""},
             Case{509, ""},
             Case{512, ""},
             Case{599, ""},
             Case{600, ""},
             Case{4294967295u, ""},
         }) {
        EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
    }
}

}  // namespace
}  // namespace tarnevo::net
