#include "host/folders.hpp"

#include "host/posix/user_files.hpp"

namespace tarnevo::host {

Status create_folder_tree(const std::filesystem::path& folder) {
    // Ordinary folders: the umask decides what others may do.
    return posix::create_folders(folder, 0777);
}

}  // namespace tarnevo::host
