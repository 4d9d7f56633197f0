#include "host/command_line.hpp"

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "host/win/wide.hpp"

namespace tarnevo::host {

std::vector<std::string> command_line_args(int /*argc*/, char** /*argv*/) {
    // The C runtime's argv went through the ANSI code page and may have lost
    // characters; the wide command line has them all.
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) return args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace tarnevo::host
