#pragma once
// Small file helpers shared by the POSIX stand-ins that keep per-user files.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tarnevo::host::posix {

// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
tarnevo::Result<std::filesystem::path> config_home();

// Creates the missing folders of `folder`, each with `mode` (subject to the umask).
tarnevo::Status create_folders(const std::filesystem::path& folder, unsigned mode);

// Replaces `path` whole: readers see either the old or the new content.
tarnevo::Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace tarnevo::host::posix
