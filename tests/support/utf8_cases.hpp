#pragma once
// Byte sequences with what RFC 3629 makes of them: one table for every
// reader of UTF-8 (the text rules and the JSON reader), so that they can
// never disagree about what is well-formed.

#include <string_view>

namespace tarnevo::test {

struct Utf8Case {
    const char* name;
    std::string_view bytes;
    // The length of the well-formed sequence at the start, or the negated
    // length of the maximal ill-formed subpart that one U+FFFD replaces.
    int first_sequence;
    bool valid;  // the whole of `bytes`
};

inline constexpr Utf8Case UTF8_CASES[] = {
    {"ASCII", "a", 1, true},
    {"lowest two-byte, U+0080", "\xC2\x80", 2, true},
    {"two-byte e acute", "\xC3\xA9", 2, true},
    {"lowest three-byte, U+0800", "\xE0\xA0\x80", 3, true},
    {"euro sign", "\xE2\x82\xAC", 3, true},
    {"last before the surrogates, U+D7FF", "\xED\x9F\xBF", 3, true},
    {"first after the surrogates, U+E000", "\xEE\x80\x80", 3, true},
    {"lowest four-byte, U+10000", "\xF0\x90\x80\x80", 4, true},
    {"emoji", "\xF0\x9F\x98\x80", 4, true},
    {"highest, U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true},
    {"overlong two-byte slash", "\xC0\xAF", -1, false},
    {"overlong two-byte, C1", "\xC1\xBF", -1, false},
    {"overlong three-byte", "\xE0\x80\xAF", -1, false},
    {"overlong four-byte", "\xF0\x80\x80\xAF", -1, false},
    {"first surrogate, U+D800", "\xED\xA0\x80", -1, false},
    {"last surrogate, U+DFFF", "\xED\xBF\xBF", -1, false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", -1, false},
    {"lead byte F5", "\xF5\x80\x80\x80", -1, false},
    {"lead byte FF", "\xFF", -1, false},
    {"lone continuation byte", "\x80", -1, false},
    {"two-byte cut at the end", "\xC3", -1, false},
    {"three-byte cut at the end", "\xE2\x82", -2, false},
    {"four-byte cut at the end", "\xF0\x9F\x98", -3, false},
    {"three-byte cut by ASCII", "\xE2\x82\x41", -2, false},
    {"valid, then a cut sequence", "\xC3\xA9\xE2\x82", 2, false},
};

}  // namespace tarnevo::test
