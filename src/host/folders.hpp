#pragma once
// Folder creation whose failures carry the system's own error code.

#include <filesystem>

#include "base/result.hpp"

namespace tarnevo::host {

// Creates `folder` and its missing parents; an existing folder is fine, a
// file in the place of one fails as creating it there would.
Status create_folder_tree(const std::filesystem::path& folder);

}  // namespace tarnevo::host
