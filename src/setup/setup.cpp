#include "setup/setup.hpp"

#include <algorithm>
#include <system_error>

#include "base/powershell.hpp"
#include "base/process_wait_script.hpp"
#include "host/atomic_file.hpp"
#include "host/autostart.hpp"
#include "host/console.hpp"
#include "host/crypto.hpp"
#include "host/env.hpp"
#include "host/file_io.hpp"
#include "host/folders.hpp"
#include "host/os_error.hpp"
#include "host/paths.hpp"
#include "json/write.hpp"
#include "state/config.hpp"

namespace tarnevo::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEFAULT_CAFE_ID = "my-cafe";
constexpr std::string_view DEFAULT_DESK_ID = "DESK-01";

std::string text(const fs::path& path) {
    return host::path_to_utf8(path);
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string desk_id(const SetupOptions& options, const std::optional<std::string>& computer_name) {
    if (options.desk) return sanitize_setup_id(*options.desk, DEFAULT_DESK_ID);
    if (computer_name) return sanitize_setup_id(*computer_name, DEFAULT_DESK_ID);
    return std::string(DEFAULT_DESK_ID);
}

// A fatal failure: one line on standard error when quiet, else a dialog.
int report_failure(const SetupOptions& options, SetupHost& host, std::string_view failure) {
    if (options.quiet) {
        host.write_error_line("TarnevoCafeSetup: " + std::string(failure) + "\n");
    } else {
        host.message_box(std::string(APP_NAME) + " Setup Error", failure, true);
    }
    return 1;
}

// config.json's next content, not yet in place.
tarnevo::Result<host::PreparedFile> prepare_setup_config(const SetupOptions& options, SetupHost& host,
                                                         const fs::path& install_dir,
                                                         const std::string& key) {
    const fs::path path = install_dir / "config.json";
    // A token that cannot be protected is not written at all: the file would
    // otherwise hold it in the clear.
    const auto protected_token = protect_token(key);
    if (!protected_token)
        return tarnevo::fail("Could not write " + text(path) + ": the key could not be protected");
    const std::string json =
        setup_config_json(options, host.computer_name(), *protected_token, host.new_master_id());
    auto prepared = host::PreparedFile::write(path, json);
    if (!prepared) return tarnevo::fail("Could not write " + text(path) + ": " + prepared.error());
    return prepared;
}

// Where a program that could not be replaced because it runs (an uninstaller
// whose last dialog is still open) goes: Windows lets a running program be
// renamed, not replaced. What is in it is no one's once it has ended, and
// goes with the next installation, the uninstaller's removal script or the
// folder.
constexpr std::string_view REPLACED_FOLDER_NAME = "replaced";

// Removes what it can of the programs moved aside; one still running stays.
void remove_replaced_programs(const fs::path& install_dir) {
    const fs::path folder = install_dir / REPLACED_FOLDER_NAME;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    std::error_code ignored;
    fs::remove(folder, ignored);
}

// Puts a prepared program in place, moving a running one aside first.
tarnevo::Status put_program_in_place(host::PreparedFile& program, const fs::path& install_dir) {
    tarnevo::Status replaced = program.commit();
    if (replaced || !host::is_regular_file_following_links(program.target())) return replaced;
    const fs::path folder = install_dir / REPLACED_FOLDER_NAME;
    if (!host::create_folder_tree(folder)) return replaced;
    const fs::path aside = host::temporary_sibling(folder / program.target().filename(), ".old-", 12);
    if (!host::replace_file(program.target(), aside)) return replaced;
    if (tarnevo::Status second = program.commit(); !second) {
        (void)host::replace_file(aside, program.target());
        return second;
    }
    return {};
}

std::optional<std::uint64_t> readable_size(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace

// ---- the real system ----

tarnevo::Result<fs::path> SetupHost::install_dir() {
    return host::data_dir();
}

std::optional<fs::path> SetupHost::start_menu_dir() {
    return host::start_menu_dir();
}

std::optional<fs::path> SetupHost::desktop_shortcut_path() {
    return host::desktop_shortcut_path();
}

std::optional<std::string> SetupHost::computer_name() {
    return host::get_env("COMPUTERNAME");
}

tarnevo::Result<fs::path> SetupHost::current_exe() {
    auto path = host::current_exe_path();
    if (!path) return tarnevo::fail(host::last_os_error_text());
    return *path;
}

std::string SetupHost::new_master_id() {
    return "pc-" + host::uuid_v4_hex().substr(0, 8);
}

bool SetupHost::confirm(std::string_view caption, std::string_view text) {
    if (const auto answer = host::get_env(TEST_DIALOG_ANSWER_ENV); answer && !answer->empty()) {
        return *answer == "yes";
    }
    return host::ask_yes_no(caption, text);
}

void SetupHost::message_box(std::string_view caption, std::string_view text, bool error) {
    host::show_message(caption, text, error);
}

void SetupHost::write_error_line(std::string_view line) {
    host::write_stderr(line);
}

void SetupHost::stop_client() {
    host::stop_installed_client();
}

tarnevo::Result<host::UninstallKey> SetupHost::create_uninstall_key() {
    return host::UninstallKey::create();
}

tarnevo::Status SetupHost::set_uninstall_value(host::UninstallKey& key, const host::RegistryValue& value) {
    return key.set(value);
}

void SetupHost::delete_uninstall_key() {
    host::delete_uninstall_key();
}

void SetupHost::write_autostart(const fs::path& client_exe) {
    (void)host::toggle_autostart(true, text(client_exe));
}

void SetupHost::remove_autostart() {
    (void)host::toggle_autostart(false, {});
}

void SetupHost::remove_credential_key() {
    host::remove_credential_key();
}

void SetupHost::create_shortcut(const fs::path& link, const fs::path& target, std::string_view arguments,
                                std::string_view description) {
    host::create_shortcut(link, target, arguments, description);
}

void SetupHost::launch_client(const fs::path& client_exe, const std::vector<std::string>& args) {
    (void)host::start_detached(text(client_exe), args, false);
}

void SetupHost::start_self_removal(const host::HiddenScript& script) {
    (void)host::start_hidden_script(script);
}

// ---- pure parts ----

std::string install_confirmation_text(const fs::path& install_dir) {
    return "Install " + std::string(APP_NAME) + " v" + std::string(APP_VERSION) +
           "?\n\n• Install folder: " + text(install_dir) +
           "\n• Includes automatic Windows Uninstaller (Settings → Apps)\n• Creates Start Menu & Desktop "
           "shortcuts\n• Anti-cheat safe: zero kernel drivers, zero process scanning, <5 ms "
           "eviction\n\nRequires "
           "an active internet connection to connect to " +
           std::string(DEFAULT_API_URL) + ".";
}

std::string uninstall_confirmation_text(const fs::path& install_dir) {
    return "Uninstall " + std::string(APP_NAME) +
           " completely?\n\nThis will stop the client, remove all files in " + text(install_dir) +
           ", remove Start Menu & Desktop shortcuts, and delete all registry entries.";
}

std::string setup_config_json(const SetupOptions& options, const std::optional<std::string>& computer_name,
                              std::string_view protected_token, std::string_view master_id) {
    json::Writer w(json::Style::pretty);
    w.begin_object();
    w.key("api_url");
    w.string(without_trailing_slashes(options.api_url.value_or(std::string(DEFAULT_API_URL))));
    w.key("auth_mode");
    w.string("api_key");
    w.key("auth_token");
    w.string(protected_token);
    w.key("blender_path");
    w.string("");
    w.key("cafe_id");
    w.string(sanitize_setup_id(options.cafe.value_or(std::string(DEFAULT_CAFE_ID)), DEFAULT_CAFE_ID));
    w.key("ceiling_w");
    w.u64(350);
    w.key("dedicated_mode");
    w.boolean(false);
    w.key("desk_id");
    w.string(desk_id(options, computer_name));
    w.key("email");
    w.string("Fleet Paired");
    w.key("idle_fallback_enabled");
    w.boolean(true);
    w.key("idle_threshold_secs");
    w.u64(180);
    w.key("master_id");
    w.string(master_id);
    w.end_object();
    return w.take();
}

std::vector<host::RegistryValue> uninstall_values(const fs::path& install_dir, std::uint32_t estimated_size) {
    const std::string uninstaller = text(install_dir / UNINSTALLER_FILE_NAME);
    return {
        {"DisplayName", std::string(APP_NAME)},
        {"DisplayVersion", std::string(APP_VERSION)},
        {"Publisher", std::string(PUBLISHER)},
        {"URLInfoAbout", std::string(DEFAULT_API_URL)},
        {"InstallLocation", text(install_dir)},
        {"DisplayIcon", text(install_dir / CLIENT_FILE_NAME)},
        {"UninstallString", "\"" + uninstaller + "\" --uninstall"},
        {"QuietUninstallString", "\"" + uninstaller + "\" --uninstall --quiet"},
        {"NoModify", std::uint32_t{1}},
        {"NoRepair", std::uint32_t{1}},
        {"EstimatedSize", estimated_size},
    };
}

std::uint32_t estimated_size_kib(std::uint64_t client_bytes, std::optional<std::uint64_t> uninstaller_bytes) {
    const std::uint64_t kib = (client_bytes + uninstaller_bytes.value_or(0)) >> 10;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(kib, 1));
}

host::HiddenScript self_removal_script(const fs::path& install_dir, long long uninstaller_pid) {
    // A reinstall may come at any moment after the uninstall, even before
    // the uninstaller has ended: the marker it writes first keeps its folder.
    // The uninstaller itself may have been moved aside by it meanwhile.
    const std::string folder = text(install_dir);
    const std::string marker = text(install_dir / INSTALL_MARKER_FILE_NAME);
    const std::string replaced = text(install_dir / REPLACED_FOLDER_NAME);
    return host::HiddenScript{
        .powershell = powershell_wait_for_process(uninstaller_pid) + "Remove-Item -LiteralPath '" +
                      powershell_quote(replaced) +
                      "' -Recurse -Force -ErrorAction SilentlyContinue; if (-not (Test-Path -LiteralPath '" +
                      powershell_quote(marker) + "')) { Remove-Item -LiteralPath '" +
                      powershell_quote(folder) + "' -Recurse -Force -ErrorAction SilentlyContinue }",
        .sh = sh_wait_for_process(1) + "rm -rf -- \"$4\"\n[ -e \"$3\" ] || rm -rf -- \"$2\"\n",
        .sh_args = {std::to_string(uninstaller_pid), folder, marker, replaced},
    };
}

// ---- the flows ----

int run_setup(const std::vector<std::string>& args, SetupHost& host) {
    std::optional<std::string> file_name;
    if (auto exe = host.current_exe()) file_name = text(exe->filename());
    const SetupOptions options = parse_setup_options(args, file_name);
    return options.uninstall ? run_uninstall(options, host) : run_install(options, host);
}

int run_install(const SetupOptions& options, SetupHost& host) {
    const auto found = host.install_dir();
    if (!found) return report_failure(options, host, found.error());
    const fs::path& dir = *found;
    if (!options.quiet && !host.confirm(std::string(APP_NAME) + " Setup", install_confirmation_text(dir)))
        return 0;

    host.stop_client();

    if (auto made = host::create_folder_tree(dir); !made) {
        return report_failure(options, host, "Could not create " + text(dir) + ": " + made.error());
    }
    // Before anything lands here: an uninstaller whose removal has not run
    // yet must see that the folder is taken again. An installation that
    // fails gives it back.
    const fs::path marker = dir / INSTALL_MARKER_FILE_NAME;
    std::error_code ec;
    const bool marked_before = fs::exists(marker, ec);
    (void)host::write_file_atomically(marker, "");
    const auto fail = [&](const std::string& failure) {
        if (!marked_before) fs::remove(marker, ec);
        return report_failure(options, host, failure);
    };
    remove_replaced_programs(dir);

    // Every file is written whole before any is put in place, so that a
    // full disk or a missing program leaves the installation as it was.
    const fs::path client = dir / CLIENT_FILE_NAME;
    auto client_file = host::PreparedFile::write(client, host.embedded_client(), true);
    if (!client_file) return fail("Could not write " + text(client) + ": " + client_file.error());
    const auto self = host.current_exe();
    if (!self) return fail("current_exe: " + self.error());
    const fs::path uninstaller = dir / UNINSTALLER_FILE_NAME;
    auto self_bytes = host::read_whole_file(*self);
    if (!self_bytes) return fail("Could not install Uninstall.exe: " + self_bytes.error());
    auto uninstaller_file = host::PreparedFile::write(uninstaller, *self_bytes, true);
    if (!uninstaller_file) return fail("Could not install Uninstall.exe: " + uninstaller_file.error());
    const std::optional<std::string> key = effective_key(options);
    std::optional<host::PreparedFile> config_file;
    if (key) {
        auto prepared = prepare_setup_config(options, host, dir, *key);
        if (!prepared) return fail(prepared.error());
        config_file.emplace(std::move(*prepared));
    }

    // config.json first: the one a folder of its name can still refuse. Once
    // it has landed the folder is taken again, marker and all.
    if (config_file) {
        if (auto placed = config_file->commit(); !placed) {
            return fail("Could not write " + text(config_file->target()) + ": " + placed.error());
        }
    }
    if (auto placed = put_program_in_place(*client_file, dir); !placed) {
        return report_failure(options, host, "Could not write " + text(client) + ": " + placed.error());
    }
    if (auto placed = put_program_in_place(*uninstaller_file, dir); !placed) {
        return report_failure(options, host, "Could not install Uninstall.exe: " + placed.error());
    }

    const std::uint32_t size = estimated_size_kib(host.embedded_client().size(), readable_size(uninstaller));
    {
        auto entry = host.create_uninstall_key();
        if (!entry) return report_failure(options, host, entry.error());
        for (const auto& value : uninstall_values(dir, size)) {
            if (auto set = host.set_uninstall_value(*entry, value); !set) {
                return report_failure(options, host, set.error());
            }
        }
    }

    if (key || options.autostart) host.write_autostart(client);

    if (auto desktop = host.desktop_shortcut_path()) {
        host.create_shortcut(*desktop, client, "", "Tarnevo Cafe Client — 8K GPU Render Desk");
    }
    if (auto menu = host.start_menu_dir()) {
        host.create_shortcut(*menu / host::shortcut_file_name("Tarnevo Cafe Client"), client, "",
                             "Launch Tarnevo Cafe Client");
        host.create_shortcut(*menu / host::shortcut_file_name("Uninstall Tarnevo Cafe Client"), uninstaller,
                             "--uninstall", "Uninstall Tarnevo Cafe Client");
    }

    if (!options.no_launch) {
        std::vector<std::string> args;
        if (options.quiet && key) args.push_back("--minimized");
        host.launch_client(client, args);
    }

    if (!options.quiet) {
        host.message_box(
            std::string(APP_NAME) + " Installed",
            std::string(APP_NAME) + " v" + std::string(APP_VERSION) +
                " has been installed cleanly.\n\nYou can uninstall anytime from Windows Settings → "
                "Apps, Start Menu, or inside the app.",
            false);
    }
    return 0;
}

int run_uninstall(const SetupOptions& options, SetupHost& host) {
    const auto found = host.install_dir();
    if (!found) return report_failure(options, host, found.error());
    const fs::path& dir = *found;
    if (!options.quiet &&
        !host.confirm("Uninstall " + std::string(APP_NAME), uninstall_confirmation_text(dir))) {
        return 0;
    }

    host.stop_client();
    host.delete_uninstall_key();
    host.remove_autostart();

    std::error_code ignored;
    if (auto desktop = host.desktop_shortcut_path()) fs::remove(*desktop, ignored);
    if (auto menu = host.start_menu_dir()) fs::remove_all(*menu, ignored);
    if (const fs::path temp = host::temp_folder(); !temp.empty())
        fs::remove_all(temp / "kelv-agent", ignored);

    // The installation's own files: one that stays (a read-only folder) is
    // reported, since it may hold the protected key. What is not there is
    // no failure. The marker goes too, so that the script knows the folder
    // is still its to remove.
    std::optional<std::string> failure;
    for (const std::string_view name :
         {CLIENT_FILE_NAME, std::string_view("config.json"), std::string_view("cache"),
          std::string_view("out"), std::string_view("ui-profile"), INSTALL_MARKER_FILE_NAME}) {
        const fs::path path = dir / name;
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec && !failure) failure = "Could not remove " + text(path) + ": " + host::error_code_text(ec);
    }
    host.remove_credential_key();

    int exit_code = 0;
    if (failure) {
        exit_code = report_failure(options, host, *failure);
    } else if (!options.quiet) {
        host.message_box(
            std::string(APP_NAME) + " Uninstalled",
            std::string(APP_NAME) + " has been completely removed. Zero files or registry keys remain.",
            false);
    }

    // The uninstaller usually runs from the folder itself, which cannot go
    // while it runs: a hidden script removes it once this process has ended,
    // unless an installation has written its marker again by then. Started
    // only now, it waits for an uninstaller that ends at once, however long
    // its dialog stayed open.
    host.start_self_removal(self_removal_script(dir, host::current_process_id()));
    return exit_code;
}

}  // namespace tarnevo::setup
