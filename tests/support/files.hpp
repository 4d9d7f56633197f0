#pragma once
// Whole-file reads and folder listings for checks on what the code under
// test wrote.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::test {

// The file's bytes; a missing or unreadable file reads as empty, which no
// check of written content takes for a match.
std::string read_file(const std::filesystem::path& path);

// The names in `folder` that begin with `prefix`, sorted; none when the
// folder cannot be read.
std::vector<std::string> names_starting_with(const std::filesystem::path& folder, std::string_view prefix);

// Every name in `folder`, sorted; none when the folder cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace tarnevo::test
