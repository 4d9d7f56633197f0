// The installer's stand-ins on POSIX: desktop entries for shortcuts, a small
// key file for the uninstall entry, and signals for stopping the client.
#include "host/setup_host.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "host/atomic_file.hpp"
#include "host/autostart.hpp"
#include "host/console.hpp"
#include "host/file_io.hpp"
#include "host/paths.hpp"
#include "host/posix/user_files.hpp"

namespace tarnevo::host {

namespace {

namespace fs = std::filesystem;

// Names both the menu folder and the desktop shortcut, so changing it moves both paths and
// shortcuts made under the earlier name are no longer found.
constexpr std::string_view SETUP_APP_NAME = "Tarnevo Cafe Client";

// The single path that create, set, read and delete all work on. It is worked out anew on each
// call, so it follows the environment, and it fails when there is no configuration folder.
tarnevo::Result<fs::path> uninstall_entry_file() {
    auto config = posix::config_home();
    if (!config) return config;
    return *config / "TarnevoCafe" / "uninstall-entry";
}

// One value per line: name, '=', then "sz:" and the text with '\\' and line
// breaks escaped, or "dword:" and the number in decimal.
std::string encode_value(const RegistryValue& value) {
    std::string line = value.name + "=";
    if (const auto* number = std::get_if<std::uint32_t>(&value.data))
        return line + "dword:" + std::to_string(*number);
    line += "sz:";
    // Escaping keeps each value on one line, which decode_entry relies on when it splits at line
    // breaks. The backslash is escaped too, so that a text holding a backslash followed by n is
    // not read back as a line break.
    for (const char c : std::get<std::string>(value.data)) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line;
}

std::optional<RegistryValue> decode_value(std::string_view line) {
    // The name ends at the first '=', so a text may hold '=' but a name may not: "A=sz:x=y" gives
    // the name A and the text x=y.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    RegistryValue value{std::string(line.substr(0, equals)), std::string()};
    const std::string_view data = line.substr(equals + 1);
    if (data.starts_with("dword:")) {
        std::uint32_t number = 0;
        const auto digits = data.substr(6);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc())
            return std::nullopt;
        value.data = number;
        return value;
    }
    if (!data.starts_with("sz:")) return std::nullopt;
    std::string text;
    for (std::size_t i = 3; i < data.size(); ++i) {
        // A backslash takes the next character with it: n becomes a line break, anything else
        // stands for itself. The stored text C:\\new therefore comes back as C:\new, because the
        // pair is consumed before the n is looked at. A lone backslash at the very end is kept as
        // it is.
        if (data[i] == '\\' && i + 1 < data.size()) {
            text += data[++i] == 'n' ? '\n' : data[i];
        } else {
            text += data[i];
        }
    }
    value.data = std::move(text);
    return value;
}

// Lines that decode_value rejects are dropped without an error, so they also vanish from the file
// the next time set() rewrites it. Empty content gives an empty list.
std::vector<RegistryValue> decode_entry(std::string_view content) {
    std::vector<RegistryValue> values;
    while (!content.empty()) {
        const auto end = content.find('\n');
        if (auto value = decode_value(content.substr(0, end))) values.push_back(std::move(*value));
        // A last line without a line break has been decoded by now. Without this exit, npos + 1
        // would wrap to 0, nothing would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return values;
}

// Counts a process as ended when its stat file cannot be read or its state is Z. For "12 (a) b) Z
// 1" the last ')' is the one after b, and the state stands two characters further on, past the
// space.
bool is_zombie_or_gone(pid_t pid) {
    auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The state follows the command name, which may itself hold ')'.
    const auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

}  // namespace

std::optional<fs::path> start_menu_dir() {
    const auto data = posix::data_home();
    if (!data) return std::nullopt;
    return *data / "applications" / SETUP_APP_NAME;
}

std::optional<fs::path> desktop_shortcut_path() {
    std::optional<fs::path> desktop = env_folder("XDG_DESKTOP_DIR");
    if (!desktop) {
        const auto home = env_folder("HOME");
        if (!home) return std::nullopt;
        desktop = *home / "Desktop";
    }
    return *desktop / shortcut_file_name(SETUP_APP_NAME);
}

std::string shortcut_file_name(std::string_view stem) {
    return std::string(stem) + ".desktop";
}

void create_shortcut(const fs::path& link, const fs::path& target, std::string_view arguments,
                     std::string_view description) {
    std::error_code ignored;
    fs::create_directories(link.parent_path(), ignored);
    // A target given as a bare file name has no parent, so the shortcut then starts in the current
    // folder rather than with an empty Path.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string entry = "[Desktop Entry]\nType=Application\nName=";
    entry += escape_desktop_entry_value(path_to_utf8(link.stem()));
    entry += "\nComment=" + escape_desktop_entry_value(description);
    entry += "\nExec=" + desktop_entry_exec_value(path_to_utf8(target), arguments);
    entry += "\nPath=" + escape_desktop_entry_value(path_to_utf8(folder));
    entry += "\nTerminal=false\n";
    // The execute bit is set only once the entry is written, since many desktops refuse to launch
    // an entry without it. The caller is not told about a failure.
    if (write_file_atomically(link, entry)) ::chmod(link.c_str(), 0755);
}

// Finds the client by the executable behind each process in /proc, not by process name, so a
// program of the same name in another folder is left running. It blocks until the killed processes
// have ended or the deadline passes.
void stop_installed_client() {
    const auto dir = data_dir();
    if (!dir) return;  // nothing can be installed either
    const fs::path client = *dir / "TarnevoCafe.exe";
    const std::string running = client.native();
    // Linux adds this suffix to the exe link once the file a process was started from has been
    // removed or replaced, so a client still running from an overwritten file is matched as well.
    const std::string replaced = running + " (deleted)";
    std::vector<pid_t> killed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        pid_t pid = 0;
        const std::string name = entry.path().filename().native();
        // Names in /proc that do not start with a number, such as "self", are not processes. This
        // process is skipped so that it cannot kill itself.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() ||
            pid == ::getpid()) {
            continue;
        }
        struct stat owner {};
        // Only processes of the same user are considered; one that ended since the listing fails
        // the stat and is passed over.
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
        std::error_code link_error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", link_error);
        if (link_error || (exe.native() != running && exe.native() != replaced)) continue;
        if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    // A killed process lets go of its files when it has ended; its parent
    // may not have collected it yet, which does not hold them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline is shared by all killed processes, so this loop takes about ten seconds at
    // most, however many there are.
    for (const pid_t pid : killed) {
        while (!is_zombie_or_gone(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

tarnevo::Result<UninstallKey> UninstallKey::create() {
    const auto file = uninstall_entry_file();
    if (!file) return tarnevo::fail("RegCreateKeyExW failed: " + std::to_string(ENOENT));
    if (auto made = posix::create_folders(file->parent_path(), 0700); !made) {
        return tarnevo::fail("RegCreateKeyExW failed: " + std::to_string(errno));
    }
    std::error_code ec;
    // An existing entry is kept, so creating the key again does not lose values set earlier.
    if (!fs::exists(*file, ec)) {
        if (auto written = write_file_atomically(*file, ""); !written) {
            return tarnevo::fail("RegCreateKeyExW failed: " + std::to_string(errno));
        }
    }
    // The handle is just a non-null marker: no file is held open, and set() looks the file up by
    // its path each time. This is why the destructor has nothing to release.
    return UninstallKey(reinterpret_cast<void*>(1));
}

UninstallKey::UninstallKey(UninstallKey&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

UninstallKey& UninstallKey::operator=(UninstallKey&& other) noexcept {
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
}

UninstallKey::~UninstallKey() = default;

// Reads the whole entry, changes one value and writes everything back. The file must already
// exist, so create() has to come first. A known name keeps its place in the order, a new one goes
// last.
tarnevo::Status UninstallKey::set(const RegistryValue& value) {
    const auto file = uninstall_entry_file();
    auto failed = [&](std::string_view why) {
        return tarnevo::fail("RegSetValueExW(" + value.name + ") failed: " + std::string(why));
    };
    if (!file) return failed(file.error());
    auto content = read_whole_file(*file);
    if (!content) return failed(content.error());
    std::vector<RegistryValue> values = decode_entry(*content);
    bool replaced = false;
    for (auto& existing : values) {
        if (existing.name == value.name) {
            existing = value;
            replaced = true;
        }
    }
    if (!replaced) values.push_back(value);
    std::string out;
    for (const auto& v : values) out += encode_value(v) + "\n";
    if (auto written = write_file_atomically(*file, out); !written) return failed(written.error());
    return {};
}

void delete_uninstall_key() {
    if (const auto file = uninstall_entry_file()) ::unlink(file->c_str());
}

// No result means that the entry is missing or unreadable, while an empty list means that it
// exists without any values.
std::optional<std::vector<RegistryValue>> read_uninstall_key() {
    const auto file = uninstall_entry_file();
    if (!file) return std::nullopt;
    auto content = read_whole_file(*file);
    if (!content) return std::nullopt;
    return decode_entry(*content);
}

bool ask_yes_no(std::string_view caption, std::string_view text) {
    write_stderr(std::string(caption) + "\n\n" + std::string(text) + "\n\n[y/N] ");
    // Without a terminal the answer is no at once, so an unattended run neither hangs nor agrees
    // by accident. End of input leaves the answer empty, which also counts as no.
    if (::isatty(STDIN_FILENO) == 0) {
        write_stderr("no (no terminal to answer on)\n");
        return false;
    }
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

void show_message(std::string_view caption, std::string_view text, bool /*error*/) {
    write_stderr(std::string(caption) + ": " + std::string(text) + "\n");
}

}  // namespace tarnevo::host
