#include "base/powershell.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tarnevo {
namespace {

TEST(PowerShellText, EveryCharacterPowerShellReadsAsASingleQuoteIsDoubled) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"C:\\Users\\Ann\\AppData", "C:\\Users\\Ann\\AppData"},
        {"O'Brien", "O''Brien"},
        {"O\u2018Brien", "O\u2018\u2018Brien"},
        {"O\u2019Brien", "O\u2019\u2019Brien"},
        {"\u201A\u201B", "\u201A\u201A\u201B\u201B"},
        // Neighbours of the quote block and the double quotes stay single.
        {"\u2017\u201C\u201D\"", "\u2017\u201C\u201D\""},
        {"''", "''''"},
        // A lone E2 80 byte pair is no quote, whatever follows it.
        {"a\xE2\x80'", "a\uFFFD''"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.in), c.out) << c.in;
}

TEST(PowerShellText, EncodedCommandIsBase64OfLittleEndianUtf16WithoutMarkOrNul) {
    EXPECT_EQ(powershell_encoded_command("ab"), base64_encode(std::string("a\0b\0", 4)));
    // U+00E9, U+2019 and U+1F600 (a surrogate pair, high unit first).
    const std::string expected("\xE9\x00\x19\x20\x3D\xD8\x00\xDE", 8);
    EXPECT_EQ(utf16le_bytes("\u00E9\u2019\U0001F600"), expected);
    EXPECT_EQ(base64_decode(powershell_encoded_command("\u00E9\u2019\U0001F600")), expected);
    EXPECT_EQ(utf16le_bytes("\xFF"), std::string("\xFD\xFF", 2));
    EXPECT_EQ(powershell_encoded_command(""), "");
}

}  // namespace
}  // namespace tarnevo
