#pragma once
// What counts as an asset digest, in texts received from others and in the
// names of files in the cache folder. One rule for every reader of digests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::cas {

// Exactly 64 characters of 0-9 and a-f; upper case is not accepted here.
bool is_sha256_hex(std::string_view text);

// The lower-cased digest when the text is one, upper-case hex accepted.
std::optional<std::string> digest_from_text(std::string_view text);

// The digest a cached file's name stands for: its stem (the name up to its
// last '.', a leading '.' not counting), which must be valid UTF-8.
std::optional<std::string> digest_from_file_name(const std::filesystem::path& file_name);

}  // namespace tarnevo::cas
