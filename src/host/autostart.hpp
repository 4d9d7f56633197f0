#pragma once
// Starting the client when the user signs in.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnevo::host {

// Writes (enable) or removes the autostart entry that starts `exe_path`
// minimized. Removing an entry that does not exist succeeds.
tarnevo::Status toggle_autostart(bool enable, const std::string& exe_path);
bool autostart_value_exists();

// "\"{exe_path}\" --minimized": the command the entry runs.
std::string autostart_command_line(std::string_view exe_path);

// A desktop entry whose Exec line runs the same command, with the path quoted
// and escaped by the desktop-entry rules.
std::string autostart_desktop_entry(std::string_view exe_path);

// The value of a desktop entry's Exec key that runs `program` (quoted by the
// Exec rules) followed by `arguments` as they stand.
std::string desktop_entry_exec_value(std::string_view program, std::string_view arguments);

// Any other desktop-entry string value, escaped.
std::string escape_desktop_entry_value(std::string_view value);

}  // namespace tarnevo::host
