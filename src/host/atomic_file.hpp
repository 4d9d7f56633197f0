#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace tarnevo::host {

// Replaces `target` whole with `bytes`: the data goes to a uniquely named file
// in the same folder first and is then renamed over the target, so a reader or
// a concurrent writer never sees a partial file.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Renames `from` over `to`, replacing an existing file.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnevo::host
