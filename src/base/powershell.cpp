/*
 * Prepares text for PowerShell in two separate ways: doubling quotes inside a string literal, and
 * encoding a whole script as UTF-16 in Base64. Both walk the input one UTF-8 character at a time
 * with the helpers of base/text.hpp.
 */
#include "base/powershell.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace tarnevo {

namespace {

// U+2018 to U+201B in UTF-8: E2 80 98 to E2 80 9B.
bool is_typographic_single_quote(std::string_view sequence) {
    return sequence.size() == 3 && sequence[0] == '\xE2' && sequence[1] == '\x80' &&
           static_cast<std::uint8_t>(sequence[2]) >= 0x98 && static_cast<std::uint8_t>(sequence[2]) <= 0x9B;
}

// Low byte first, whatever the byte order of the machine.
void append_unit(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8 & 0xFF);
}

}  // namespace

std::string powershell_quote(std::string_view text) {
    const std::string clean = utf8_lossy(text);
    std::string out;
    out.reserve(clean.size() + 8);
    std::string_view rest = clean;
    while (!rest.empty()) {
        // The count is never negative here because utf8_lossy has replaced every ill-formed part;
        // the cast relies on that.
        const auto n = static_cast<std::size_t>(utf8_sequence(rest));
        const std::string_view sequence = rest.substr(0, n);
        out += sequence;
        if (sequence == "'" || is_typographic_single_quote(sequence)) out += sequence;
        rest.remove_prefix(n);
    }
    return out;
}

std::string utf16le_bytes(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    while (!utf8.empty()) {
        // An ill-formed subpart reads as U+FFFD.
        const Utf8Char c = read_utf8_char(utf8);
        const std::uint32_t code = c.code_point;
        if (code >= 0x10000) {
            // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D and
            // lower ten bits DE00, stored as 3D D8 00 DE.
            append_unit(out, 0xD800 + ((code - 0x10000) >> 10));
            append_unit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            append_unit(out, code);
        }
        utf8.remove_prefix(c.size);
    }
    return out;
}

std::string powershell_encoded_command(std::string_view script) {
    return base64_encode(utf16le_bytes(script));
}

}  // namespace tarnevo
