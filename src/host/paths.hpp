#pragma once
// The client's folders and the conversions between paths and UTF-8 text.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnevo::host {

// The client's data folder, which is the installer's install folder too.
// Nothing is created or checked on disk. Fails with DATA_DIR_MISSING when
// neither LOCALAPPDATA nor the fall-back names an absolute folder: any other
// folder would depend on where the program was started from.
tarnevo::Result<std::filesystem::path> data_dir();

inline constexpr std::string_view DATA_DIR_MISSING =
    "Could not find the data folder: neither LOCALAPPDATA nor the temporary folder (TMP, TEMP, "
    "USERPROFILE) names an absolute path";

// The data-folder rule without the environment: LOCALAPPDATA when it names
// a folder (`folder_from_env_value`), otherwise the platform's fallback base
// (empty when there is none), joined with `TarnevoCafe`.
tarnevo::Result<std::filesystem::path> data_dir_from(const std::optional<std::string>& local_app_data,
                                                     const std::filesystem::path& fallback_base);

// The folder a variable names; none when it is unset, empty or relative. A
// relative value would be read against whatever folder the program runs
// from, so the installer, the uninstaller and the client would each find a
// different place: it counts as unset. Every user-folder variable (the local
// and roaming data, the profile, the XDG folders and the home) goes through
// this one rule.
std::optional<std::filesystem::path> env_folder(const char* name);
// The folder of the first of `names` that names one by that rule.
std::optional<std::filesystem::path> first_env_folder(std::initializer_list<const char*> names);
// The same rule on a value already read. Pure.
std::optional<std::filesystem::path> folder_from_env_value(const std::optional<std::string>& value);

// Appends one separator between the parts unless `base` already ends with one.
std::filesystem::path join_folder(const std::filesystem::path& base, std::string_view name);

// Text form of a path; parts that are not valid Unicode become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);
// The text form only when the whole path is valid Unicode.
std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view utf8);

std::optional<std::filesystem::path> current_exe_path();

// The user's temporary folder: the first of the variables that name it
// (Windows: TMP, TEMP, USERPROFILE; POSIX: TMPDIR, TMP, TEMP, TEMPDIR) that
// names an absolute folder (`env_folder`). None on Windows gives an empty
// path (the system's own fall-back, the Windows folder, is no user's); POSIX
// falls back to "/tmp".
std::filesystem::path temp_folder();

// Metadata readable with links followed, and a regular file: not a folder,
// a FIFO, a socket or a device.
bool is_regular_file_following_links(const std::filesystem::path& path);

}  // namespace tarnevo::host
