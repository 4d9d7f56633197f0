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

std::uint32_t decode_valid_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])); };
    switch (s.size()) {
        case 1:
            return b(0);
        case 2:
            return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3:
            return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default:
            return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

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
        const auto n = static_cast<std::size_t>(utf8_sequence(rest));
        const std::string_view sequence = rest.substr(0, n);
        out += sequence;
        if (sequence == "'" || is_typographic_single_quote(sequence)) out += sequence;
        rest.remove_prefix(n);
    }
    return out;
}

std::string utf16le_bytes(std::string_view utf8) {
    const std::string clean = utf8_lossy(utf8);
    std::string out;
    out.reserve(clean.size() * 2);
    std::string_view rest = clean;
    while (!rest.empty()) {
        const auto n = static_cast<std::size_t>(utf8_sequence(rest));
        const std::uint32_t code = decode_valid_sequence(rest.substr(0, n));
        if (code >= 0x10000) {
            append_unit(out, 0xD800 + ((code - 0x10000) >> 10));
            append_unit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            append_unit(out, code);
        }
        rest.remove_prefix(n);
    }
    return out;
}

std::string powershell_encoded_command(std::string_view script) {
    return base64_encode(utf16le_bytes(script));
}

}  // namespace tarnevo
