#pragma once
// Whole-file reads for checks on what the code under test wrote.

#include <filesystem>
#include <string>

namespace tarnevo::test {

// The file's bytes; a missing or unreadable file reads as empty, which no
// check of written content takes for a match.
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnevo::test
