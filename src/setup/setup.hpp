#pragma once
// TarnevoCafeSetup: installs the client for the current user, registers it
// with the system's list of installed programs, and removes all of it again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/version.hpp"
#include "host/process.hpp"
#include "host/setup_host.hpp"
#include "setup/options.hpp"

namespace tarnevo::setup {

inline constexpr std::string_view APP_NAME = "Tarnevo Cafe Client";
inline constexpr std::string_view APP_VERSION = CLIENT_VERSION;
inline constexpr std::string_view PUBLISHER = "tarnevo studio";
inline constexpr std::string_view CLIENT_FILE_NAME = "TarnevoCafe.exe";
inline constexpr std::string_view UNINSTALLER_FILE_NAME = "Uninstall.exe";
// Written into the install folder before anything else and removed by the
// uninstaller: its presence tells an uninstaller's delayed removal that an
// installation has taken the folder again since.
inline constexpr std::string_view INSTALL_MARKER_FILE_NAME = "installed.marker";

// Set to "yes" or "no", this answers the yes/no questions in place of a
// person: end-to-end tests run the uninstaller the way the client starts it
// (asking first), where no one can click.
inline constexpr const char* TEST_DIALOG_ANSWER_ENV = "TARNEVO_TEST_DIALOG_ANSWER";

// Everything the flows do to the system outside the install folder's files,
// one virtual call each, so that a test can replace any one of them (a
// registry failure, a "yes" to a dialog no test can click). The defaults act
// on the real system.
class SetupHost {
public:
    // `embedded_client` is the client executable the installer carries.
    explicit SetupHost(std::string_view embedded_client) : embedded_client_(embedded_client) {}
    virtual ~SetupHost() = default;
    SetupHost(const SetupHost&) = delete;
    SetupHost& operator=(const SetupHost&) = delete;

    std::string_view embedded_client() const { return embedded_client_; }

    // The client's data folder; fails when there is none (host::data_dir).
    virtual tarnevo::Result<std::filesystem::path> install_dir();
    virtual std::optional<std::filesystem::path> start_menu_dir();
    virtual std::optional<std::filesystem::path> desktop_shortcut_path();
    // COMPUTERNAME, when set and valid Unicode.
    virtual std::optional<std::string> computer_name();
    virtual tarnevo::Result<std::filesystem::path> current_exe();
    virtual std::string new_master_id();

    virtual bool confirm(std::string_view caption, std::string_view text);
    virtual void message_box(std::string_view caption, std::string_view text, bool error);
    virtual void write_error_line(std::string_view line);

    virtual void stop_client();
    virtual tarnevo::Result<host::UninstallKey> create_uninstall_key();
    virtual tarnevo::Status set_uninstall_value(host::UninstallKey& key, const host::RegistryValue& value);
    virtual void delete_uninstall_key();
    virtual void write_autostart(const std::filesystem::path& client_exe);
    virtual void remove_autostart();
    // What the platform keeps per user to protect the stored key, once no
    // stored key is left to read.
    virtual void remove_credential_key();
    virtual void create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                                 std::string_view arguments, std::string_view description);
    virtual void launch_client(const std::filesystem::path& client_exe, const std::vector<std::string>& args);
    virtual void start_self_removal(const host::HiddenScript& script);

private:
    std::string_view embedded_client_;
};

// The whole program: `args` without the program path. Returns the exit code.
int run_setup(const std::vector<std::string>& args, SetupHost& host);
int run_install(const SetupOptions& options, SetupHost& host);
int run_uninstall(const SetupOptions& options, SetupHost& host);

// The pure parts of the flows.
std::string install_confirmation_text(const std::filesystem::path& install_dir);
std::string uninstall_confirmation_text(const std::filesystem::path& install_dir);

// config.json for an installation with a key: twelve keys in byte order,
// pretty, no final line break. `protected_token` is already in stored form.
std::string setup_config_json(const SetupOptions& options, const std::optional<std::string>& computer_name,
                              std::string_view protected_token, std::string_view master_id);

// The uninstall entry's values in the order they are written.
std::vector<host::RegistryValue> uninstall_values(const std::filesystem::path& install_dir,
                                                  std::uint32_t estimated_size_kib);

// The two files' size in KiB, at least 1; an unreadable uninstaller counts 0.
std::uint32_t estimated_size_kib(std::uint64_t client_bytes, std::optional<std::uint64_t> uninstaller_bytes);

// Removes the install folder once the uninstaller (`uninstaller_pid`), which
// runs from it, has ended, unless an installation has taken the folder again
// meanwhile (its marker is back); the programs an installation moved aside
// go either way.
host::HiddenScript self_removal_script(const std::filesystem::path& install_dir, long long uninstaller_pid);

}  // namespace tarnevo::setup
