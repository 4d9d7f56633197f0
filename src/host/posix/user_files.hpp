#pragma once
// Small file helpers shared by the POSIX stand-ins that keep per-user files.

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace tarnevo::host::posix {

// The variable's value as a folder when it is set and absolute: the XDG base
// folders must be absolute, and a relative one is ignored.
std::optional<std::filesystem::path> absolute_env_folder(const char* name);

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> data_home();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
tarnevo::Result<std::filesystem::path> config_home();

// Creates the missing folders of `folder`, each with `mode` (subject to the umask).
tarnevo::Status create_folders(const std::filesystem::path& folder, unsigned mode);

}  // namespace tarnevo::host::posix
