#pragma once
// What the installer needs of the system beyond files: the places of its
// shortcuts, the uninstall entry, stopping the installed client, shortcuts
// and plain dialogs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tarnevo::host {

// The program's folder among the user's Start Menu programs; none when the
// variable it lies under names no folder (`env_folder`).
std::optional<std::filesystem::path> start_menu_dir();

// The shortcut on the user's desktop; none under the same rule.
std::optional<std::filesystem::path> desktop_shortcut_path();

// `stem` with the platform's shortcut extension (".lnk", ".desktop").
std::string shortcut_file_name(std::string_view stem);

// The PowerShell text that makes a shortcut through the shell's own object:
// the link, the target, its arguments, the target's folder (or "." when it
// names none) as working folder, the target again as the icon, and the
// description, each quoted for a single-quoted string. Pure.
std::string shortcut_script(const std::filesystem::path& link, const std::filesystem::path& target,
                            std::string_view arguments, std::string_view description);

// Creates (or replaces) a shortcut to `target` with its arguments and
// description, creating the missing parent folders. Failures are ignored:
// a missing shortcut never stops an installation.
void create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                     std::string_view arguments, std::string_view description);

// Ends every running copy of the installed client at once, waits until the
// system has let go of it, then lets 300 ms pass so that its files are free.
void stop_installed_client();

// One value of the uninstall entry: text or a 32-bit number.
struct RegistryValue {
    std::string name;
    std::variant<std::string, std::uint32_t> data;
    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The uninstall entry of the Apps list, open for writing.
class UninstallKey {
public:
    // Creates or opens the entry. Fails with "RegCreateKeyExW failed: {status}".
    static tarnevo::Result<UninstallKey> create();
    UninstallKey(UninstallKey&& other) noexcept;
    UninstallKey& operator=(UninstallKey&& other) noexcept;
    UninstallKey(const UninstallKey&) = delete;
    UninstallKey& operator=(const UninstallKey&) = delete;
    ~UninstallKey();

    // Fails with "RegSetValueExW({name}) failed: {status}".
    tarnevo::Status set(const RegistryValue& value);

private:
    explicit UninstallKey(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// Removes the entry with all its values; a missing entry is fine.
void delete_uninstall_key();

// The entry's values in the order the system lists them (Windows: as they
// were written; Wine: by name), or none when there is no entry. For checks
// and diagnostics.
std::optional<std::vector<RegistryValue>> read_uninstall_key();

// A yes/no question; true only for an explicit yes. Without a display (or,
// on POSIX, a terminal) the answer is no.
bool ask_yes_no(std::string_view caption, std::string_view text);

// An informational or error message the user acknowledges.
void show_message(std::string_view caption, std::string_view text, bool error);

}  // namespace tarnevo::host
