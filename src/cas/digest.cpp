#include "cas/digest.hpp"

#include "base/text.hpp"
#include "host/paths.hpp"

#include <algorithm>

namespace tarnevo::cas {

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> digest_from_text(std::string_view text) {
    // Checking the length first keeps a flood of long junk from being copied.
    if (text.size() != 64) return std::nullopt;
    std::string lowered = ascii_lower(text);
    if (!is_sha256_hex(lowered)) return std::nullopt;
    return lowered;
}

std::optional<std::string> digest_from_file_name(const std::filesystem::path& file_name) {
    // path::stem already keeps ".." and names led by their only '.' whole.
    auto stem = host::path_to_utf8_strict(file_name.filename().stem());
    if (!stem) return std::nullopt;
    return digest_from_text(*stem);
}

}  // namespace tarnevo::cas
