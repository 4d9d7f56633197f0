/*
 * Does the Windows side of installing and removing a client for the current user: shortcuts,
 * stopping a running client, the uninstall entry in the registry, and message boxes. Shortcut
 * creation and stopping run outside programs under a time limit and drop their results, so callers
 * learn nothing of a failure there. Registry writes go through UninstallKey, which owns the open
 * key, while reading and deleting reach the same path on their own.
 */
#include "host/setup_host.hpp"

#include <windows.h>

#include <cstring>
#include <thread>
#include <utility>

#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/win/system_folder.hpp"
#include "host/win/wide.hpp"

namespace tarnevo::host {

namespace {

constexpr wchar_t UNINSTALL_KEY_PATH[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnevoCafe";
constexpr char SHORTCUT_NAME[] = "Tarnevo Cafe Client";

// taskkill and PowerShell are outside programs: one that hangs must not
// hang the installer with it.
constexpr auto SYSTEM_PROGRAM_LIMIT = std::chrono::seconds(60);

}  // namespace

// The shortcut name serves as a folder under Programs here, whereas on the desktop it becomes a
// file name with .lnk added.
std::optional<std::filesystem::path> start_menu_dir() {
    auto app_data = env_folder("APPDATA");
    if (!app_data) return std::nullopt;
    return *app_data / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" /
           path_from_utf8(SHORTCUT_NAME);
}

std::optional<std::filesystem::path> desktop_shortcut_path() {
    auto profile = env_folder("USERPROFILE");
    if (!profile) return std::nullopt;
    return *profile / L"Desktop" / path_from_utf8(shortcut_file_name(SHORTCUT_NAME));
}

std::string shortcut_file_name(std::string_view stem) {
    return std::string(stem) + ".lnk";
}

// The link's folder is created first, as the script may be the first to put something there. An
// error at either step is ignored, so a missing shortcut does not stop the caller.
void create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                     std::string_view arguments, std::string_view description) {
    std::error_code ignored;
    std::filesystem::create_directories(link.parent_path(), ignored);
    (void)run_captured(win::powershell_path(),
                       {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                        shortcut_script(link, target, arguments, description)},
                       SYSTEM_PROGRAM_LIMIT);
}

// Matches by image name, so it ends every process of that name that the user may end, wherever it
// was started from.
void stop_installed_client() {
    (void)run_captured(win::system_program_path(L"taskkill.exe"), {"/F", "/IM", "TarnevoCafe.exe"},
                       SYSTEM_PROGRAM_LIMIT);
    // Ended processes can take a moment to disappear after taskkill returns. The pause is taken
    // even if none was running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Opens the key if it exists, keeping its values, and creates it otherwise. The access right
// covers writing values only, so this handle cannot read them. Registry calls return their error
// directly instead of setting the last error.
tarnevo::Result<UninstallKey> UninstallKey::create() {
    HKEY key = nullptr;
    const LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY_PATH, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return tarnevo::fail("RegCreateKeyExW failed: " + std::to_string(status));
    return UninstallKey(key);
}

UninstallKey::UninstallKey(UninstallKey&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

UninstallKey& UninstallKey::operator=(UninstallKey&& other) noexcept {
    // Without this check, assigning an object to itself would close the key and then keep the
    // closed handle.
    if (this != &other) {
        if (handle_ != nullptr) ::RegCloseKey(static_cast<HKEY>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

UninstallKey::~UninstallKey() {
    if (handle_ != nullptr) ::RegCloseKey(static_cast<HKEY>(handle_));
}

tarnevo::Status UninstallKey::set(const RegistryValue& value) {
    const std::wstring name = win::widen(value.name);
    LSTATUS status = ERROR_SUCCESS;
    if (const auto* text = std::get_if<std::string>(&value.data)) {
        // The data ends with exactly one NUL unit, counted in the size.
        const std::wstring wide = win::widen(*text);
        // The size is in bytes: a text of two units gives (2 + 1) * 2 = 6.
        status = ::RegSetValueExW(static_cast<HKEY>(handle_), name.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wide.c_str()),
                                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    } else {
        const std::uint32_t number = std::get<std::uint32_t>(value.data);
        // REG_DWORD is stored lowest byte first: 0x01020304 becomes 04 03 02 01.
        const BYTE bytes[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                               static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
        status =
            ::RegSetValueExW(static_cast<HKEY>(handle_), name.c_str(), 0, REG_DWORD, bytes, sizeof bytes);
    }
    if (status != ERROR_SUCCESS) {
        return tarnevo::fail("RegSetValueExW(" + value.name + ") failed: " + std::to_string(status));
    }
    return {};
}

void delete_uninstall_key() {
    // With a subkey named, the key itself goes too, not only what it holds.
    (void)::RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY_PATH);
}

// An empty optional means the key could not be opened. An empty list means it holds no values or
// its sizes could not be queried.
std::optional<std::vector<RegistryValue>> read_uninstall_key() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY_PATH, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD longest_name = 0;
    DWORD longest_data = 0;
    std::vector<RegistryValue> values;
    if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                           &longest_data, nullptr, nullptr) == ERROR_SUCCESS) {
        // The reported name length leaves out the closing NUL, which RegEnumValueW also writes,
        // hence the extra unit.
        std::wstring name(longest_name + 1, L'\0');
        std::string data(longest_data + sizeof(wchar_t), '\0');
        for (DWORD index = 0;; ++index) {
            // Both sizes are reset on each round, because the call replaces them with the lengths
            // of the value just read; a short value would otherwise leave too little room for a
            // longer one.
            DWORD name_units = static_cast<DWORD>(name.size());
            DWORD data_bytes = static_cast<DWORD>(data.size());
            DWORD type = 0;
            if (::RegEnumValueW(key, index, name.data(), &name_units, nullptr, &type,
                                reinterpret_cast<BYTE*>(data.data()), &data_bytes) != ERROR_SUCCESS) {
                break;
            }
            RegistryValue value{win::narrow(std::wstring_view(name.data(), name_units)), std::string()};
            if (type == REG_DWORD && data_bytes == 4) {
                const auto byte = [&](int i) {
                    return static_cast<std::uint32_t>(static_cast<BYTE>(data[i]));
                };
                value.data = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
            } else {
                // Every other type is read as UTF-16 text. An odd last byte is dropped, so 7 bytes
                // give 3 units, and one closing NUL is removed, matching what set() adds.
                std::wstring text(data_bytes / sizeof(wchar_t), L'\0');
                std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
                if (!text.empty() && text.back() == L'\0') text.pop_back();
                value.data = win::narrow(text);
            }
            values.push_back(std::move(value));
        }
    }
    ::RegCloseKey(key);
    return values;
}

// Blocks until the user answers. A box that cannot be shown counts as no.
bool ask_yes_no(std::string_view caption, std::string_view text) {
    return ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(),
                         MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void show_message(std::string_view caption, std::string_view text, bool error) {
    ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(),
                  MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace tarnevo::host
