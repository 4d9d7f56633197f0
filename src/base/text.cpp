/*
 * Text and byte helpers that keep no state and ignore the locale. The UTF-8 part rests on
 * utf8_sequence, which measures the next character or ill-formed part; read_utf8_char, utf8_lossy
 * and is_valid_utf8 step through their input by its result. Trimming instead compares whole
 * encodings at either end, and the case, hex and Base64 helpers look at single bytes.
 */
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace tarnevo {

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, which gives 19,
        // 22, 5, 46 and so "TWFu". The casts to unsigned keep a byte from 0x80 up from spreading
        // its sign over the group.
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += ALPHABET[group >> 6 & 63];
        out += ALPHABET[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes left over are filled up with zero bits, and '=' stands for each missing
    // byte: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (rest > 0) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += rest == 2 ? ALPHABET[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts only whole groups of four, so unpadded text and text with line breaks fail. Empty text
// decodes to an empty string, not to nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only at the end of the last group. A '=' anywhere else, as in "TQ=A",
        // reaches value(), gets -1 and fails the whole decode.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Padded places add zero bits so that the group is still 24 bits wide; the bytes they
            // stand for are left out below.
            const int v = k < 4u - pad ? value(text[i + k]) : 0;
            if (v < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>(group >> 16 & 0xff);
        if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
        if (pad < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

std::string sanitize_id_or_default(std::string_view id, std::string_view fallback, std::size_t max_kept) {
    std::string kept;
    for (const char c : id) {
        // The limit counts characters kept, not characters read, so dropped ones use up nothing.
        // With a limit of 0 the result is the fallback.
        if (kept.size() == max_kept) break;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        // Bytes of a multi-byte UTF-8 character are all >= 0x80, so a
        // non-ASCII letter vanishes whole.
        if (keep) kept += c;
    }
    // The fallback is returned as given, neither filtered nor cut to max_kept.
    if (kept.empty()) return std::string(fallback);
    return kept;
}

namespace {

// Every Unicode White_Space character outside ASCII, UTF-8 encoded. Matching
// whole encodings from either end never splits a character of valid text.
constexpr std::array<std::string_view, 19> WIDE_WHITE_SPACE = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) {
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_white_space(s.front())) return 1;
    for (const std::string_view ws : WIDE_WHITE_SPACE) {
        if (s.starts_with(ws)) return ws.size();
    }
    return 0;
}

std::size_t white_space_suffix(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_white_space(s.back())) return 1;
    for (const std::string_view ws : WIDE_WHITE_SPACE) {
        if (s.ends_with(ws)) return ws.size();
    }
    return 0;
}

}  // namespace

// Returns the length of the well-formed character at the start, or minus the length of the
// ill-formed part to skip. For E2 80 41 it is -2: the first two bytes could begin a character, and
// 41 is left to be read by itself. The result is never 0, so callers that step by it always move
// on. `s` must not be empty.
int utf8_sequence(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return 1;
    int need = 0;
    // These bounds apply to the second byte only; later bytes may be anything from 0x80 to 0xBF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // A continuation byte without a lead, or a byte that can begin no character: C0, C1 and F5
        // upwards.
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // Input that ends inside a character counts as ill-formed: F0 9F 98 gives -3.
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        const auto b = static_cast<std::uint8_t>(s[k]);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return -k;
    }
    return need + 1;
}

// Needs at least one byte, as utf8_sequence does. The size returned is what the caller must skip,
// also when the character is the replacement for an ill-formed part.
Utf8Char read_utf8_char(std::string_view bytes) {
    const int n = utf8_sequence(bytes);
    if (n < 0) return {static_cast<std::size_t>(-n), U'\uFFFD'};
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i])); };
    switch (n) {
        case 1:
            return {1, b(0)};
        case 2:
            return {2, (b(0) & 0x1F) << 6 | (b(1) & 0x3F)};
        case 3:
            // The lead byte gives its low four bits and the others six each: E2 82 AC yields
            // 0x2000, 0x80 and 0x2C, together U+20AC.
            return {3, (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)};
        default:
            return {4, (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)};
    }
}

// Checks nothing, so the code point must be a Unicode scalar value; U+D800 would come out as three
// bytes that utf8_sequence rejects. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (code_point < 0x80) {
        out += byte(code_point);
    } else if (code_point < 0x800) {
        out += byte(0xC0 | (code_point >> 6));
        out += byte(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += byte(0xE0 | (code_point >> 12));
        out += byte(0x80 | ((code_point >> 6) & 0x3F));
        out += byte(0x80 | (code_point & 0x3F));
    } else {
        out += byte(0xF0 | (code_point >> 18));
        out += byte(0x80 | ((code_point >> 12) & 0x3F));
        out += byte(0x80 | ((code_point >> 6) & 0x3F));
        out += byte(0x80 | (code_point & 0x3F));
    }
}

// The result points into the caller's bytes and lives no longer than they do. Text of nothing but
// white space ends up empty, which also stops both loops.
std::string_view trim_unicode_ws(std::string_view utf8) {
    for (std::size_t n; (n = white_space_prefix(utf8)) > 0;) utf8.remove_prefix(n);
    for (std::size_t n; (n = white_space_suffix(utf8)) > 0;) utf8.remove_suffix(n);
    return utf8;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            // U+FFFD once for each ill-formed part, not for each byte: E2 80 41 becomes one U+FFFD
            // and "A". A single bad byte grows to three, so the output can outgrow the reserve.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = utf8_sequence(bytes);
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

char ascii_lower_char(char c) {
    // Bytes outside A to Z stay as they are, so UTF-8 text keeps its encoding.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Passing both ends makes texts of different length unequal instead of reading past the
    // shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

std::string_view first_line(std::string_view text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    // Only one carriage return goes, and only before a line feed: "a\r\nb" gives "a", while "a\r"
    // alone comes back unchanged.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Without the unsigned cast, a byte from 0x80 up could be negative and index before the
        // table.
        const auto b = static_cast<std::uint8_t>(c);
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// An empty value passes; DEL and every byte from 0x80 up do not.
bool is_visible_ascii_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7e) || b == '\t';
    });
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are gathered without leaving early, so the number of steps does not tell
        // where the first one stands. Only unequal sizes return at once.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string two_decimals(double value) {
    char text[400];  // the widest double in fixed notation is 309 digits before the point
    // Unlike printf, to_chars writes a point as the decimal sign in every locale: 1.5 gives
    // "1.50". It adds no NUL, so the string is built up to `end`.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    if (ec != std::errc()) return "nan";
    return std::string(text, end);
}

}  // namespace tarnevo
