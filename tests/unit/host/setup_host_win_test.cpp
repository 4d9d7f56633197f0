// The installer's Windows host side against the real system calls: the
// folders its shortcuts go to, the uninstall entry as the registry holds it,
// shortcuts through (the tests' stand-in for) PowerShell, and stopping a
// running client by its image name.
#ifdef _WIN32

#include "host/setup_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>
// windows.h first: the COM headers need its types.
#include <objbase.h>
#include <shlobj.h>

#include "host/paths.hpp"
#include "support/child_process.hpp"
#include "support/host_test_env.hpp"
#include "support/stand_in_powershell.hpp"
#include "support/test_child.hpp"

namespace tarnevo::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The registry path in wide form for the raw Win32 calls below, always opened under
// HKEY_CURRENT_USER. It has to name the same key that UninstallKey writes; otherwise the raw reads
// find nothing and the check after deletion proves nothing.
constexpr wchar_t UNINSTALL_KEY_PATH_W[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnevoCafe";

// Each row sets both variables to the same kind of value (a full path, empty, or unset), so a
// place is expected either for both shortcuts or for neither.
TEST(SetupHostWinTest, ShortcutPlacesNeedTheirVariableSetAndNotEmpty) {
    const struct {
        // No value here means the variable is unset for that row, which is a different case from
        // an empty string.
        std::optional<std::string> app_data, profile;
        std::optional<fs::path> start_menu, desktop;
    } cases[] = {
        {"C:\\Users\\ana\\AppData\\Roaming", "C:\\Users\\ana",
         fs::path(L"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Tarnevo Cafe "
                  L"Client"),
         fs::path(L"C:\\Users\\ana\\Desktop\\Tarnevo Cafe Client.lnk")},
        // Relative to the folder the installer runs from would be anywhere.
        {"", "", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScopedEnv app_data("APPDATA", c.app_data);
        test::ScopedEnv profile("USERPROFILE", c.profile);
        EXPECT_EQ(start_menu_dir(), c.start_menu) << c.app_data.value_or("(unset)");
        EXPECT_EQ(desktop_shortcut_path(), c.desktop) << c.profile.value_or("(unset)");
    }
    EXPECT_EQ(shortcut_file_name("Uninstall Tarnevo Cafe Client"), "Uninstall Tarnevo Cafe Client.lnk");
}

// The values by name, one line each with the type, for a readable check:
// Windows lists values as they were written, Wine by name.
std::string registry_listing(const std::optional<std::vector<RegistryValue>>& values) {
    // A missing key gets a text of its own, because a key that exists without values lists as an
    // empty string.
    if (!values) return "(no key)";
    std::vector<std::string> lines;
    for (const auto& value : *values) {
        // A value holds either text or a 32-bit number. The other branch relies on that: std::get
        // would throw if a third kind were added.
        if (const auto* text = std::get_if<std::string>(&value.data)) {
            lines.push_back(value.name + " REG_SZ " + *text);
        } else {
            lines.push_back(value.name + " REG_DWORD " + std::to_string(std::get<std::uint32_t>(value.data)));
        }
    }
    // Expected and actual values both pass through this function, so sorting whole lines makes the
    // comparison independent of order while a repeated or extra value still shows.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// The raw data of one value: its type and bytes.
std::pair<DWORD, std::string> raw_registry_value(const wchar_t* name) {
    HKEY key = nullptr;
    // An unopened key gives type 0 and no bytes, which matches neither REG_SZ nor REG_DWORD, so
    // the caller's type check fails.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY_PATH_W, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer the call reports only the size in bytes. The second call then fills a string
    // of that size, including any NUL stored with the text, which a text-level read would hide.
    RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    std::string bytes(size, '\0');
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    RegCloseKey(key);
    // The second call writes back how many bytes it delivered, so the string is cut to that count.
    bytes.resize(size);
    return {type, bytes};
}

TEST(SetupHostWinTest, UninstallEntryHoldsTextWithOneNulAndNumbersAsFourBytes) {
    // Clears what an earlier run may have left, since a stale value would appear in the listing
    // and fail the comparison.
    delete_uninstall_key();
    // Publisher has one character outside ASCII and one that needs two UTF-16 units, so a wrong
    // conversion changes the stored bytes. The four bytes of EstimatedSize all differ, so their
    // order can be seen.
    const std::vector<RegistryValue> values = {
        {"DisplayName", std::string("Tarnevo Cafe Client")},
        {"Publisher", std::string("O\u2019Brien \U0001F600")},
        {"NoModify", std::uint32_t{1}},
        {"EstimatedSize", std::uint32_t{0x01020304}},
    };
    {
        auto key = UninstallKey::create();
        ASSERT_TRUE(key.ok()) << key.error();
        for (const auto& value : values) {
            const Status written = key->set(value);
            EXPECT_TRUE(written.ok()) << written.error();
        }
        // A key given away writes nothing; its failure names the value and
        // gives the status as a bare number.
        UninstallKey moved = std::move(*key);
        // ERROR_INVALID_HANDLE is 6, so the whole message is "RegSetValueExW(DisplayName) failed:
        // 6", with no system text that would vary with the language of Windows.
        const Status refused = key->set(values[0]);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  "RegSetValueExW(DisplayName) failed: " + std::to_string(ERROR_INVALID_HANDLE));
    }
    // This goes through the host's own reader. The raw reads below then check the stored form,
    // where a writer and a reader sharing the same mistake would still agree.
    EXPECT_EQ(registry_listing(read_uninstall_key()), registry_listing(values));

    // "O’Brien " (8 units), the surrogate pair (2), then exactly one NUL.
    const auto [text_type, text] = raw_registry_value(L"Publisher");
    EXPECT_EQ(text_type, static_cast<DWORD>(REG_SZ));
    // Eleven UTF-16 units make 22 bytes. The check is fatal because the substr below would throw
    // on fewer than six bytes.
    ASSERT_EQ(text.size(), 2u * (8 + 2 + 1));
    // The last three units in little-endian order: D83D, DE00 and the NUL. The length is given
    // because the literal itself contains zero bytes.
    EXPECT_EQ(text.substr(text.size() - 6), std::string("\x3D\xD8\x00\xDE\x00\x00", 6));
    const auto [number_type, number] = raw_registry_value(L"EstimatedSize");
    EXPECT_EQ(number_type, static_cast<DWORD>(REG_DWORD));
    // 0x01020304 is stored lowest byte first. Without a zero byte in it, the plain literal
    // compares in full.
    EXPECT_EQ(number, "\x04\x03\x02\x01");

    delete_uninstall_key();
    EXPECT_EQ(registry_listing(read_uninstall_key()), "(no key)");
    HKEY gone = nullptr;
    // Asks Windows directly and expects exactly "not found", so a key that is merely empty or
    // cannot be opened does not pass as deleted.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY_PATH_W, 0, KEY_QUERY_VALUE, &gone),
              ERROR_FILE_NOT_FOUND)
        << "the key itself stayed";
}

// The link's fields as the shell reports them. The icon index starts at -1 so that a failed read
// cannot pass for the expected 0.
struct ShortcutOnDisk {
    std::wstring target, arguments, working_folder, icon, description;
    int icon_index = -1;
};

// Loads the link through the shell's own COM object, independently of the script that wrote it. No
// result means the object could not be made or the file not loaded; a single getter that fails
// only leaves its field at the default.
std::optional<ShortcutOnDisk> read_shortcut(const fs::path& link) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::optional<ShortcutOnDisk> read;
    IShellLinkW* shell_link = nullptr;
    IPersistFile* file = nullptr;
    // The steps stop at the first failure, since each one uses the pointer obtained by the one
    // before.
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell_link))) &&
        SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
        // One buffer serves every getter, which works because each text is copied into its wstring
        // before the next call.
        wchar_t buffer[4096];
        ShortcutOnDisk shortcut;
        // SLGP_RAWPATH returns the path as stored, without expanding environment variables.
        if (SUCCEEDED(shell_link->GetPath(buffer, std::size(buffer), nullptr, SLGP_RAWPATH)))
            shortcut.target = buffer;
        if (SUCCEEDED(shell_link->GetArguments(buffer, std::size(buffer)))) shortcut.arguments = buffer;
        if (SUCCEEDED(shell_link->GetWorkingDirectory(buffer, std::size(buffer))))
            shortcut.working_folder = buffer;
        if (SUCCEEDED(shell_link->GetDescription(buffer, std::size(buffer)))) shortcut.description = buffer;
        if (SUCCEEDED(shell_link->GetIconLocation(buffer, std::size(buffer), &shortcut.icon_index))) {
            shortcut.icon = buffer;
        }
        read = shortcut;
    }
    // A pointer is still null if its step was not reached. Both interfaces must be released before
    // COM is shut down on this thread.
    if (file) file->Release();
    if (shell_link) shell_link->Release();
    CoUninitialize();
    return read;
}

TEST(SetupHostWinTest, ShortcutCarriesQuotedTextsAsGiven) {
    test::TempDir dir;
    ASSERT_TRUE(test::install_stand_in_powershell(current_exe_path()->parent_path() /
                                                  TARNEVO_STAND_IN_POWERSHELL_NAME));
    const fs::path log = dir.path() / "powershell.log";
    test::ScopedEnv record(test::STAND_IN_POWERSHELL_LOG_ENV, path_to_utf8(log));

    // Every character PowerShell ends a string at, in every value; the
    // shortcut's folder does not exist yet.
    const fs::path app = dir.path() / path_from_utf8("O'Brien\u2019s app");
    fs::create_directories(app);
    const fs::path target = app / "TarnevoCafe.exe";
    fs::copy_file(test::test_child_program(), target);
    const fs::path link = dir.path() / path_from_utf8("Start \u2018Menu\u2019") / "Tarnevo Cafe Client.lnk";
    const std::string arguments = "--say 'hi' \u201Bthere\u201A";
    const std::string description = "Tarnevo Cafe Client \u2014 O\u2019Brien's desk";

    create_shortcut(link, target, arguments, description);

    const auto records = test::read_powershell_records(log);
    // Exactly one run is expected, with the very text shortcut_script gives. That text is compared
    // with literals in its own test, so here it is enough that it arrives unchanged.
    EXPECT_EQ(records, (std::vector<test::PowerShellRecord>{
                           {"script", shortcut_script(link, target, arguments, description)}}));
    const auto shortcut = read_shortcut(link);
    ASSERT_TRUE(shortcut) << "no shortcut at " << path_to_utf8(link);
    EXPECT_EQ(fs::path(shortcut->target), target);
    // path_from_utf8 serves only as a converter here: native() on Windows is the wide string that
    // the shell returned.
    EXPECT_EQ(shortcut->arguments, path_from_utf8(arguments).native());
    // Working folder and icon are not passed to create_shortcut; they follow from the target, as
    // its parent folder and its first icon.
    EXPECT_EQ(fs::path(shortcut->working_folder), app);
    EXPECT_EQ(fs::path(shortcut->icon), target);
    EXPECT_EQ(shortcut->icon_index, 0);
    EXPECT_EQ(shortcut->description, path_from_utf8(description).native());
}

// Both copies run from a temporary folder, not from the install folder, so only the file name can
// match them. Two are started because ending just the first match would leave one running.
TEST(SetupHostWinTest, StoppingTheClientEndsEveryProcessOfItsImageName) {
    test::TempDir dir;
    const fs::path client = dir.path() / "TarnevoCafe.exe";
    fs::copy_file(test::test_child_program(), client);
    test::ChildProcess first(path_to_utf8(client), {"sleep", "60000"}, {});
    test::ChildProcess second(path_to_utf8(client), {"sleep", "60000"}, {});
    ASSERT_TRUE(first.started() && second.started());

    stop_installed_client();

    // A process may take a moment to disappear after it was told to end, so each wait allows 30
    // seconds and returns as soon as its child is gone.
    EXPECT_TRUE(first.wait(30s)) << "the first copy still runs";
    EXPECT_TRUE(second.wait(30s)) << "the second copy still runs";
}

}  // namespace
}  // namespace tarnevo::host

#endif
