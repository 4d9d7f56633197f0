#include "host/console.hpp"

#include <windows.h>

namespace tarnevo::host {

namespace {
// WriteFile on the raw handle: the C runtime's text mode would turn each line
// feed into CR LF.
void write_all(DWORD which, std::string_view bytes) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // a GUI start without redirection
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}
}  // namespace

void write_stdout(std::string_view bytes) {
    write_all(STD_OUTPUT_HANDLE, bytes);
}
void write_stderr(std::string_view bytes) {
    write_all(STD_ERROR_HANDLE, bytes);
}

}  // namespace tarnevo::host
