/*
 * Turns texts and file names into one canonical digest, as lower-case hex or as 32 bytes, and
 * keeps sets of them in a sorted array. The conversions all pass through digest_from_text, so
 * differences of case are gone before anything is compared. DigestSet looks up by binary search,
 * which holds only while insert keeps the array in order.
 */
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

std::optional<DigestBytes> digest_bytes_from_text(std::string_view text) {
    // The same rule as the text form, so both always agree on what a digest is.
    const auto lowered = digest_from_text(text);
    if (!lowered) return std::nullopt;
    DigestBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167. The text has
        // already passed as 64 hex digits, so no -1 can come back here.
        bytes[i] = static_cast<std::uint8_t>(hex_digit_value((*lowered)[2 * i]) << 4 |
                                             hex_digit_value((*lowered)[2 * i + 1]));
    }
    return bytes;
}

DigestSet::DigestSet(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) insert(text);
}

void DigestSet::insert(std::string_view text) {
    const auto digest = digest_bytes_from_text(text);
    if (!digest) return;
    // Finds the first entry not below the digest: either the digest itself, and nothing is added,
    // or the place where inserting it keeps the order.
    const auto at = std::lower_bound(digests_.begin(), digests_.end(), *digest);
    if (at == digests_.end() || *at != *digest) digests_.insert(at, *digest);
}

bool DigestSet::contains(const DigestBytes& digest) const {
    return std::binary_search(digests_.begin(), digests_.end(), digest);
}

bool DigestSet::contains(std::string_view text) const {
    const auto digest = digest_bytes_from_text(text);
    return digest && contains(*digest);
}

std::set<std::string> DigestSet::texts() const {
    std::set<std::string> texts;
    for (const DigestBytes& digest : digests_) {
        texts.insert(
            hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
    }
    return texts;
}

}  // namespace tarnevo::cas
