/*
 * Runs the text helpers over tables of inputs and expected results: base64, id clean-up, trimming,
 * UTF-8, ASCII case and line splitting. Base64 and the UTF-8 character functions are checked in
 * both directions, so one row covers writing and reading back. Several tests print their input as
 * hex, because it may not be valid UTF-8. The tests share no state, but two of them take their
 * rows from UTF8_CASES.
 */
#include "base/text.hpp"

#include "support/utf8_cases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnevo {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

// Inputs of 0 to 6 bytes cover each remainder modulo 3: one byte over gives two padding signs, two
// bytes over give one. The last two rows need + and /, which the URL-safe alphabet lacks.
TEST(Base64Test, PadsEachFinalGroup) {
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.input), c.expected) << "input of " << c.input.size() << " bytes";
        EXPECT_EQ(base64_decode(c.expected), c.input) << c.expected;
    }
}

TEST(Base64Test, DecodeRefusesWhatIsNotPaddedBase64) {
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zm=v", "=Zm9", "Zm9v\n", "Zg==Zg=="}) {
        EXPECT_FALSE(base64_decode(text)) << text;
    }
}

// The 40-character input is cut after 32 characters, at the underscore. The fallback is used when
// nothing is left and is returned unfiltered, so "not a clean default!" keeps its spaces.
TEST(SanitizeIdTest, KeepsOnlyTheSafeCharacters) {
    const struct {
        std::string id;
        std::string fallback;
        std::string expected;
    } cases[] = {
        {"Cafe 42, main floor!", "my-cafe", "Cafe42mainfloor"},
        {"caf\xC3\xA9-north_1", "my-cafe", "caf-north_1"},  // the accented e goes, its neighbours stay
        {"", "my-cafe", "my-cafe"},
        {"...///  !!", "DESK-01", "DESK-01"},
        {"abcdefghijABCDEFGHIJ0123456789-_xyzXYZ12", "d", "abcdefghijABCDEFGHIJ0123456789-_"},
        {"%%%", "not a clean default!", "not a clean default!"},
        {"\xC3\xA9\xC3\xA8", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_id_or_default(c.id, c.fallback), c.expected) << c.id;
}

// Trimming must go by whole characters: U+200B starts with the same E2 80 as the em space E2 80
// 83, yet it has to stay.
TEST(TrimUnicodeWsTest, StripsUnicodeWhiteSpaceFromBothEnds) {
    const Case cases[] = {
        {"  RTX 4090\r", "RTX 4090"},
        {"\t\n\v\f\r name \r\n", "name"},
        {"\xC2\xA0nbsp\xE2\x80\x83", "nbsp"},
        {"\xE3\x80\x80ideographic\xE2\x80\xA8\xC2\x85", "ideographic"},
        {"inner  \xC2\xA0  space", "inner  \xC2\xA0  space"},
        {"\xE2\x80\x8B zero-width is not white space", "\xE2\x80\x8B zero-width is not white space"},
        {" \xC2\xA0 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.input), c.expected) << c.input;
}

// A maximal subpart is the longest start of a sequence that could still become valid. E2 82 before
// x is one, so it costs one U+FFFD; after ED the byte A0 is already impossible, so ED, A0 and 80
// cost one each.
TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82"
         "x",
         fffd + "x"},                                     // truncated three-byte sequence: one replacement
        {"\xF0\x9F\x98", fffd},                           // truncated at the end
        {"\xC0\xAF", fffd + fffd},                        // overlong: each byte on its own
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is not allowed
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << hex_lower(c.input);
        // Replacement leaves valid text unchanged and always alters invalid text, so equality of
        // the two columns doubles as the expected validity.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << hex_lower(c.input);
    }
}

TEST(Utf8SequenceTest, FollowsRfc3629) {
    for (const auto& c : test::UTF8_CASES) {
        EXPECT_EQ(utf8_sequence(c.bytes), c.first_sequence) << c.name;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

TEST(Utf8CharTest, ReadsTheFirstCharacterOrItsReplacement) {
    for (const auto& c : test::UTF8_CASES) {
        const Utf8Char read = read_utf8_char(c.bytes);
        // The magnitude of first_sequence is the number of bytes to consume; a negative sign marks
        // them as invalid. A value of -2 thus asks for size 2 and U+FFFD.
        EXPECT_EQ(read.size, static_cast<std::size_t>(std::abs(c.first_sequence))) << c.name;
        if (c.first_sequence < 0) {
            EXPECT_EQ(read.code_point, U'\uFFFD') << c.name;
        }
    }
}

TEST(Utf8CharTest, WritesAndReadsEachBoundaryOfTheEncodingForms) {
    const struct {
        char32_t code_point;
        std::string_view bytes;
    } cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Starting with a character shows that append_utf8 adds to the text instead of overwriting
        // it.
        std::string written = "x";
        append_utf8(written, c.code_point);
        EXPECT_EQ(written, "x" + std::string(c.bytes))
            << std::hex << static_cast<std::uint32_t>(c.code_point);
        // FF never occurs in UTF-8, so it shows whether reading stops at the end of the character:
        // C3 A9 FF must give size 2.
        const Utf8Char read = read_utf8_char(std::string(c.bytes) + "\xFF");
        EXPECT_EQ(read.size, c.bytes.size()) << hex_lower(c.bytes);
        EXPECT_EQ(read.code_point, c.code_point) << hex_lower(c.bytes);
    }
}

TEST(Utf8CharTest, EveryScalarValueComesBackAsItWasWritten) {
    for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;  // surrogates are no characters
        std::string written;
        append_utf8(written, code_point);
        const Utf8Char read = read_utf8_char(written);
        // A single condition and a stop at the first mismatch keep one fault from reporting up to
        // 1,112,064 failures.
        if (read.size != written.size() || read.code_point != code_point || !is_valid_utf8(written)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(code_point) << " written as "
                          << hex_lower(written);
            break;
        }
    }
}

TEST(AsciiCaseTest, FoldsAsciiLettersOnly) {
    const struct {
        std::string input;
        std::string lower;
        std::string upper;
    } cases[] = {
        {"Content-Type: 42", "content-type: 42", "CONTENT-TYPE: 42"},
        {"AZaz", "azaz", "AZAZ"},
        // The neighbours of the letters in ASCII, 32 apart like the letters.
        {"@[`{", "@[`{", "@[`{"},
        // Bytes of multi-byte characters stay as they are, whatever the locale
        // would make of them on their own: E acute (C3 89), e acute, dotted I.
        {"\xC3\x89\xC3\xA9\xC4\xB0", "\xC3\x89\xC3\xA9\xC4\xB0", "\xC3\x89\xC3\xA9\xC4\xB0"},
        {"\xC9\xE9", "\xC9\xE9", "\xC9\xE9"},  // Latin-1 E acute and e acute
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.input), c.lower) << hex_lower(c.input);
        EXPECT_EQ(ascii_upper(c.input), c.upper) << hex_lower(c.input);
    }
}

// @ and ` differ only in bit 0x20, as A and a do, so a comparison that merely masks that bit would
// wrongly call them equal.
TEST(AsciiCaseTest, ComparesIgnoringAsciiCaseOnly) {
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"application", "APPLICATION", true},
        {"Content-Length", "content-LENGTH", true},
        {"", "", true},
        {"json", "jsonx", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\xC9", "\xE9", false},  // Latin-1 E acute is not a letter here
        {"\xC3\x89", "\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

// A carriage return is dropped only together with the line feed after it; without one it stays in
// the line.
TEST(FirstLineTest, EndsAtTheFirstLineFeed) {
    const Case cases[] = {
        {"Blender 4.2.0\r\n\tbuild date: x\n", "Blender 4.2.0"},
        {"one\ntwo", "one"},
        {"no line feed\r", "no line feed\r"},
        {"\nsecond", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(first_line(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tarnevo
