#include "host/win/system_folder.hpp"

#include <windows.h>

#include "host/win/wide.hpp"

namespace tarnevo::host::win {

std::string system_program_path(std::wstring_view relative) {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(buffer, static_cast<UINT>(std::size(buffer)));
    // The call fails only for a buffer too small; the folder's usual place
    // still beats a search that starts in our own folder.
    std::wstring folder = n > 0 && n < std::size(buffer) ? std::wstring(buffer, n) : L"C:\\Windows\\System32";
    if (folder.back() != L'\\') folder += L'\\';
    return narrow(folder + std::wstring(relative));
}

std::string powershell_path() {
    return system_program_path(L"WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace tarnevo::host::win
