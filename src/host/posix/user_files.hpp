#pragma once
// Small file helpers shared by the POSIX stand-ins that keep per-user files.

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace tarnevo::host::posix {

// $XDG_DATA_HOME, else $HOME/.local/share; none without either. Each
// variable counts only when it names an absolute folder (`env_folder`).
std::optional<std::filesystem::path> data_home();

// $XDG_CONFIG_HOME, else $HOME/.config, under the same rule.
tarnevo::Result<std::filesystem::path> config_home();

// Creates the missing folders of `folder`, each with `mode` (subject to the
// umask). Anything but a folder (or a link to one) in the way fails with
// mkdir's own error.
tarnevo::Status create_folders(const std::filesystem::path& folder, unsigned mode);

}  // namespace tarnevo::host::posix
