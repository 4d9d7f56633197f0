#pragma once
// Windows only: quoting of one argument for a CreateProcess command line.

#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::host {

// Appends `arg` so that CommandLineToArgvW (and the C runtime's parser) give it
// back unchanged; no separating blank is added. An empty argument becomes "".
void append_quoted_arg(std::wstring& cmdline, std::wstring_view arg);

// The program and the arguments from UTF-8, each quoted, separated by one blank.
std::wstring build_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarnevo::host
