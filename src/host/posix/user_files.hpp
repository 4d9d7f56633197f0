#pragma once
// Small file helpers shared by the POSIX stand-ins that keep per-user files.

#include <filesystem>

#include "base/result.hpp"

namespace tarnevo::host::posix {

// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
tarnevo::Result<std::filesystem::path> config_home();

// Creates the missing folders of `folder`, each with `mode` (subject to the umask).
tarnevo::Status create_folders(const std::filesystem::path& folder, unsigned mode);

}  // namespace tarnevo::host::posix
