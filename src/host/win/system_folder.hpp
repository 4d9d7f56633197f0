#pragma once
// Windows only: programs of the system folder by their full path.

#include <string>
#include <string_view>

namespace tarnevo::host::win {

// `relative` joined to the system folder (GetSystemDirectoryW), as UTF-8.
// A bare program name would be searched for in our own folder first, where
// anything could have been put beside a downloaded installer.
std::string system_program_path(std::wstring_view relative);

// Windows PowerShell, which lives below the system folder.
std::string powershell_path();

}  // namespace tarnevo::host::win
