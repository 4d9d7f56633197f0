#pragma once
// Text rules every layer shares. All pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo {

// Standard Base64 (RFC 4648) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// The bytes of padded standard Base64 text; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The longest café or desk id the sanitiser keeps unless told otherwise.
inline constexpr std::size_t MAX_ID_LENGTH = 32;

// Keeps ASCII letters, digits, '-' and '_' (at most `max_kept` of them); when
// nothing is kept the fallback comes back as it is.
std::string sanitize_id_or_default(std::string_view id, std::string_view fallback,
                                   std::size_t max_kept = MAX_ID_LENGTH);

// Strips Unicode White_Space characters from both ends.
std::string_view trim_unicode_ws(std::string_view utf8);

// The one reading of UTF-8 (RFC 3629: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF) behind every check below and the JSON
// reader's. For non-empty `bytes`: the length of the well-formed sequence at
// the start (1 to 4), or, when there is none, the negated length of its
// maximal ill-formed subpart (at least 1), the unit one U+FFFD replaces.
int utf8_sequence(std::string_view bytes);

// The character at the start of non-empty `bytes` by that reading: the
// bytes it takes (a well-formed sequence, or a maximal ill-formed subpart)
// and its code point, U+FFFD for an ill-formed subpart as utf8_lossy has it.
struct Utf8Char {
    std::size_t size;
    char32_t code_point;
};
Utf8Char read_utf8_char(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Decodes bytes as UTF-8, each maximal invalid subpart becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// ASCII letters only change case, whatever the system's locale, so bytes of
// a multi-byte UTF-8 character never turn into letters or digits.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The text up to the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text);

// Visible ASCII (0x20-0x7E) or TAB only: what a header value may carry here.
bool is_visible_ascii_or_tab(std::string_view value);

// Compares every byte whatever the input, so the time taken does not tell
// how much of a secret matched.
bool equal_constant_time(std::string_view a, std::string_view b);

// Lower-case hexadecimal digits of the bytes, two per byte.
std::string hex_lower(std::string_view bytes);

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Fixed-point with exactly two decimals, whatever the system's locale: 12.0 gives "12.00".
std::string two_decimals(double value);

}  // namespace tarnevo
