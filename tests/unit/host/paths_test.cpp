/*
 * Checks how the data folder and the temporary folder are chosen, how files are told from other
 * things, and how paths turn into UTF-8 text and back. data_dir_from receives its value and its
 * fall-back as arguments, while data_dir and temp_folder read the environment, which the tests set
 * through ScopedEnv. A relative or empty value counts as unset throughout, so the search moves on
 * to the next source and may end in DATA_DIR_MISSING. Expected texts are put together from ROOT
 * and SEP, so most tables serve both Windows and POSIX.
 */
#include "host/paths.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/fifo.hpp"
#include "support/host_test_env.hpp"

namespace tarnevo::host {
namespace {

using test::ScopedEnv;
using test::TempDir;

// On Windows the separator is a wide character, so it is narrowed to fit a std::string; a
// backslash survives that unchanged.
const std::string SEP(1, static_cast<char>(std::filesystem::path::preferred_separator));
#ifdef _WIN32
// A Windows path is absolute only with a drive or a server in front, so a leading backslash alone
// would not do here.
const std::string ROOT = "C:\\";
#else
const std::string ROOT = "/";
#endif

TEST(DataDirTest, FollowsTheLocalAppDataRule) {
    // Neither this folder nor the base below is created: an absolute value is accepted without
    // having to exist.
    const std::string fallback = ROOT + "fallback" + SEP + "temp";
    const std::string base = ROOT + "base";
    const struct {
        std::optional<std::string> local_app_data;
        std::string expected;
    } cases[] = {
        {base + SEP + "Local", base + SEP + "Local" + SEP + "TarnevoCafe"},
        {base + SEP + "Local" + SEP, base + SEP + "Local" + SEP + "TarnevoCafe"},  // no doubled separator
        {base + "/", base + "/TarnevoCafe"},
        {"", fallback + SEP + "TarnevoCafe"},
        {std::nullopt, fallback + SEP + "TarnevoCafe"},
        {ROOT + "caf\xC3\xA9", ROOT + "caf\xC3\xA9" + SEP + "TarnevoCafe"},
        // A relative value would follow whatever folder the program runs
        // from: it counts as unset.
        {"base" + SEP + "Local", fallback + SEP + "TarnevoCafe"},
        {".", fallback + SEP + "TarnevoCafe"},
#ifdef _WIN32
        {"\\Users\\ann\\AppData\\Local", fallback + SEP + "TarnevoCafe"},  // the current drive's
        {"C:Users", fallback + SEP + "TarnevoCafe"},                       // that drive's current folder
        {"\\\\server\\share\\ann", "\\\\server\\share\\ann\\TarnevoCafe"},
#endif
    };
    for (const auto& c : cases) {
        // Compared as text on purpose, because path equality treats repeated separators as one and
        // would miss a doubled one.
        EXPECT_EQ(path_to_utf8(data_dir_from(c.local_app_data, path_from_utf8(fallback)).value()), c.expected)
            << c.local_app_data.value_or("<unset>");
    }
    // Without a fall-back only an absolute LOCALAPPDATA gives a folder.
    EXPECT_EQ(path_to_utf8(data_dir_from(base, {}).value()), base + SEP + "TarnevoCafe");
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative")}) {
        const auto found = data_dir_from(unusable, {});
        // Must stop the test on failure, since error() may be read only when there is no value.
        ASSERT_FALSE(found) << unusable.value_or("<unset>");
        EXPECT_EQ(found.error(), DATA_DIR_MISSING);
    }
}

// The temporary folder counts only when a variable names it absolutely:
// anything else would be read against the folder the program runs from.
TEST(DataDirTest, TheTemporaryFolderIsTheFirstAbsoluteOne) {
    TempDir temp;
    const std::string first = path_to_utf8(temp.path() / "first");
    const std::string second = path_to_utf8(temp.path() / "second");
    const std::string third = path_to_utf8(temp.path() / "third");
#ifdef _WIN32
    const std::vector<const char*> names = {"TMP", "TEMP", "USERPROFILE"};
    // Left empty to mean that no temporary folder is found, which the loop below turns into an
    // expected DATA_DIR_MISSING.
    const std::string none;  // no user's folder: the Windows folder is not one
#else
    // The names stand in the order in which they are searched; the values of each case are matched
    // to them by position.
    const std::vector<const char*> names = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    const std::string none = "/tmp";
#endif
    const struct {
        std::vector<std::optional<std::string>> values;  // in the order of `names`
        std::string expected;
    } cases[] = {
        {{first, second, third}, first},
        {{"relC", second, third}, second},
        {{"", "relC", third}, third},
        {{std::nullopt, "." + SEP + "x", "relC"}, none},
        {{"", "", ""}, none},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Names beyond the given values are unset. On POSIX that is TEMPDIR, the fourth name,
            // whose value from the surrounding environment could otherwise replace the expected
            // "/tmp".
            set.push_back(
                std::make_unique<ScopedEnv>(names[i], i < c.values.size() ? c.values[i] : std::nullopt));
        }
        // A relative value counts as unset, so data_dir() has to go on to the temporary folder.
        ScopedEnv local("LOCALAPPDATA", "relative");
#ifndef _WIN32
        // On POSIX these two come before the temporary folder and would hide it if they were set.
        ScopedEnv data_home("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
#endif
        EXPECT_EQ(path_to_utf8(temp_folder()), c.expected) << c.expected;
        const auto data = data_dir();
        // Reached only on Windows, where the last two cases leave no folder at all.
        if (c.expected.empty()) {
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error(), DATA_DIR_MISSING);
        } else {
            EXPECT_EQ(path_to_utf8(data.value()), path_to_utf8(join_folder(c.expected, "TarnevoCafe")));
        }
    }
}

TEST(DataDirTest, EmptyLocalAppDataFallsBackLikeAnUnsetOne) {
    TempDir temp;
    std::filesystem::path with_value, with_empty, with_unset;
    {
        ScopedEnv local("LOCALAPPDATA", path_to_utf8(temp.path()));
        with_value = data_dir().value();
    }
    {
        ScopedEnv local("LOCALAPPDATA", "");
        with_empty = data_dir().value();
    }
    {
        ScopedEnv local("LOCALAPPDATA", std::nullopt);
        with_unset = data_dir().value();
    }
    EXPECT_EQ(with_value, temp.path() / "TarnevoCafe");
    // The fall-back depends on the machine, so the two results are compared with each other and,
    // below, by their last component instead of with a fixed path.
    EXPECT_EQ(with_empty, with_unset);
    EXPECT_EQ(with_unset.filename(), "TarnevoCafe");
    EXPECT_NE(with_unset, with_value);
}

#ifndef _WIN32
// The order is LOCALAPPDATA, XDG_DATA_HOME, HOME and last the temporary folder. XDG_DATA_HOME is
// used directly, while HOME first gets ".local/share" added.
TEST(DataDirTest, PosixFallsBackThroughXdgDataHomeAndHome) {
    TempDir temp;
    const auto home = path_to_utf8(temp.path() / "home");
    const auto xdg = path_to_utf8(temp.path() / "xdg");
    const struct {
        std::optional<std::string> local_app_data;
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {std::nullopt, xdg, home, xdg + "/TarnevoCafe"},
        {std::nullopt, "", home, home + "/.local/share/TarnevoCafe"},
        {std::nullopt, "relative/data", home, home + "/.local/share/TarnevoCafe"},
        {std::nullopt, std::nullopt, home, home + "/.local/share/TarnevoCafe"},
        // Each of the three counts only with an absolute folder.
        {"relative/local", xdg, home, xdg + "/TarnevoCafe"},
        {".", std::nullopt, home, home + "/.local/share/TarnevoCafe"},
        {std::nullopt, std::nullopt, "relative/home", path_to_utf8(temp_folder() / "TarnevoCafe")},
        {std::nullopt, std::nullopt, "", path_to_utf8(temp_folder() / "TarnevoCafe")},
    };
    for (const auto& c : cases) {
        ScopedEnv local_var("LOCALAPPDATA", c.local_app_data), data_home("XDG_DATA_HOME", c.xdg_data_home),
            home_value("HOME", c.home);
        EXPECT_EQ(path_to_utf8(data_dir().value()), c.expected)
            << c.local_app_data.value_or("<unset>") << " " << c.xdg_data_home.value_or("<unset>") << " "
            << c.home.value_or("<unset>");
    }
}
#endif

TEST(FileKindTest, TellsFilesFromFoldersAndLinks) {
    TempDir temp;
    const auto file = temp.file("tool.exe");
    const auto folder = temp.folder("sub");
    struct Case {
        std::filesystem::path path;
        bool regular_following_links;
    };
    // A vector rather than an array, because the POSIX part adds rows of its own.
    std::vector<Case> cases = {
        {file, true},
        {folder, false},
        {temp.path() / "missing.exe", false},
    };
#ifndef _WIN32
    std::filesystem::create_symlink(file, temp.path() / "link-to-file");
    std::filesystem::create_symlink(folder, temp.path() / "link-to-folder");
    // A link can be created without its target; this one leads nowhere and must count as no file.
    std::filesystem::create_symlink(temp.path() / "gone", temp.path() / "dangling");
    cases.push_back({temp.path() / "link-to-file", true});
    cases.push_back({temp.path() / "link-to-folder", false});
    cases.push_back({temp.path() / "dangling", false});
    // The ".exe" ending makes no difference: a pipe is not a regular file whatever its name.
    ASSERT_TRUE(test::make_fifo(temp.path() / "fifo.exe"));
    cases.push_back({temp.path() / "fifo.exe", false});
    cases.push_back({"/dev/null", false});
#endif
    for (const auto& c : cases) {
        EXPECT_EQ(is_regular_file_following_links(c.path), c.regular_following_links) << c.path;
    }
}

TEST(PathTextTest, RoundTripsUnicodeNames) {
    // Covers characters of two and four bytes in UTF-8. On Windows the four-byte one becomes two
    // UTF-16 units in the path and must come back as a single character.
    for (const std::string name :
         {"plain", "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0", "\xF0\x9F\x8E\xA8 art", "with space"}) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
        EXPECT_EQ(path_to_utf8_strict(path_from_utf8(name)), name);
    }
}

TEST(PathTextTest, CurrentExeIsThisTestProgram) {
    const auto exe = current_exe_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(is_regular_file_following_links(*exe));
    // The stem leaves out ".exe", so one name fits each platform. Renaming the test program means
    // changing this text too.
    EXPECT_EQ(exe->stem(), "tarnevo_tests");
}

}  // namespace
}  // namespace tarnevo::host
