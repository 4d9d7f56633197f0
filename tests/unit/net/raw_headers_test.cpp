#include "net/raw_headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarnevo::net {
namespace {

TEST(RawHeadersTest, SplitsFieldsAndSkipsWhatIsNotOne) {
    const struct {
        const char* block;
        HttpHeaders expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Empty:\r\n\r\n",
         {{"Content-Type", "text/plain"}, {"X-Empty", ""}}},
        // Repeated names keep their order; values keep inner colons and blanks.
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nLocation:  http://h:1/p q \t\r\n",
         {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Location", "http://h:1/p q"}}},
        // A reason phrase with a colon is still a status line.
        {"HTTP/1.1 302 Moved: see there\r\nLocation: /x\r\n", {{"Location", "/x"}}},
        // Bare line feeds, lines without a name, names with blanks.
        {"Age: 3\nno colon here\n: no name\nBad Name: v\nEtag: \"e\"", {{"Age", "3"}, {"Etag", "\"e\""}}},
        // Folded continuation lines join the value before them.
        {"HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\tthree\r\nX-Next: n\r\n",
         {{"X-Long", "one two three"}, {"X-Next", "n"}}},
        {"  folded before any field\r\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_raw_headers(c.block), c.expected) << c.block;
}

TEST(RawHeadersTest, ContentLengthIsDigitsOnlyAndNeverOverflows) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"0", 0},
        {"0042", 42},
        {"9999999999999999999", 9999999999999999999ull},
        {"18446744073709551615", std::nullopt},  // fits, but 20 digits could also not
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.length) << c.text;
}

}  // namespace
}  // namespace tarnevo::net
