#pragma once
// What counts as an asset digest, in texts received from others and in the
// names of files in the cache folder. One rule for every reader of digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::cas {

// Exactly 64 characters of 0-9 and a-f; upper case is not accepted here.
bool is_sha256_hex(std::string_view text);

// The lower-cased digest when the text is one, upper-case hex accepted.
std::optional<std::string> digest_from_text(std::string_view text);

// The digest a cached file's name stands for: its stem (the name up to its
// last '.', a leading '.' not counting), which must be valid UTF-8.
std::optional<std::string> digest_from_file_name(const std::filesystem::path& file_name);

// A digest as its 32 bytes: half the size of its text, and no allocation of its own.
using DigestBytes = std::array<std::uint8_t, 32>;

// The bytes of a text that `digest_from_text` accepts; none for any other.
std::optional<DigestBytes> digest_bytes_from_text(std::string_view text);

// Digests held compactly, as a peer's announced list is kept for every
// sender the desk hears: 32 bytes each, in one sorted array.
class DigestSet {
public:
    DigestSet() = default;
    // The texts that are digests; the others are skipped.
    DigestSet(std::initializer_list<std::string_view> texts);

    // Adds the digest a text stands for, if it is one. A digest already
    // held falls together with it.
    void insert(std::string_view text);
    bool contains(const DigestBytes& digest) const;
    bool contains(std::string_view text) const;
    bool empty() const { return digests_.empty(); }
    std::size_t size() const { return digests_.size(); }
    // The digests as lower-case texts.
    std::set<std::string> texts() const;

    bool operator==(const DigestSet&) const = default;

private:
    std::vector<DigestBytes> digests_;  // ascending, no duplicates
};

}  // namespace tarnevo::cas
