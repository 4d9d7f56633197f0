/*
 * Checks that describe turns a stored exception into text: the message of a std::exception, or a
 * fixed phrase for other thrown values and for a null pointer.
 */
#include "base/describe.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarnevo {
namespace {

std::exception_ptr thrown(auto value) {
    try {
        throw value;
    } catch (...) {
        // The returned pointer keeps the exception alive after the handler ends.
        return std::current_exception();
    }
}

TEST(DescribeTest, NamesWhatWasThrown) {
    const struct {
        const char* name;
        std::exception_ptr error;
        std::string text;
    } cases[] = {
        {"std::exception", thrown(std::runtime_error("disk gone")), "disk gone"},
        {"derived from std::exception", thrown(std::out_of_range("index 7")), "index 7"},
        {"not a std::exception", thrown(42), "unknown exception"},
        {"null", nullptr, "no exception"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text) << c.name;
}

}  // namespace
}  // namespace tarnevo
