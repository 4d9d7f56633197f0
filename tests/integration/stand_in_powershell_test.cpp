// The tests' stand-in PowerShell, which the installer's and the updater's
// Wine tests rely on to carry out what real PowerShell would: it is started
// the way the programs start their hidden scripts and must record each
// script, do each statement those scripts use, and skip (and record)
// anything else.
#ifdef _WIN32

#include "support/stand_in_powershell.hpp"
#include "base/powershell.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/win/system_folder.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"
#include "support/test_child.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto STAND_IN_PATIENCE = 60s;  // an upper bound only: Wine starts a program in a fraction of that

class StandInPowerShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::install_stand_in_powershell(host::current_exe_path()->parent_path() /
                                                      TARNEVO_STAND_IN_POWERSHELL_NAME));
    }

    // Runs a script as the programs' hidden scripts run, and waits for it.
    void run_encoded(const std::string& script) {
        auto run = host::run_captured(host::win::powershell_path(),
                                      {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                       "-EncodedCommand", powershell_encoded_command(script)},
                                      STAND_IN_PATIENCE);
        ASSERT_TRUE(run.ok()) << run.error();
    }

    std::vector<test::PowerShellRecord> records() const { return test::read_powershell_records(log_); }

    test::TempDir dir_;
    fs::path log_ = dir_.path() / "powershell.log";
    test::ScopedEnv record_{test::STAND_IN_POWERSHELL_LOG_ENV, host::path_to_utf8(log_)};
    // Quote characters of each kind in every path the scripts name.
    fs::path base_ = dir_.folder(host::path_from_utf8("O'Brien\u2019s \u201Bfiles\u201A"));
};

// A path between single quotes, as the programs write it.
std::string single_quoted(const fs::path& path) {
    return "'" + powershell_quote(host::path_to_utf8(path)) + "'";
}

TEST_F(StandInPowerShellTest, DoesEveryStatementOfTheScriptsAndSkipsTheRest) {
    const fs::path fresh = dir_.file(base_ / "new.exe", "new");
    const fs::path stale = dir_.file(base_ / "TarnevoCafe.exe", "old");
    const fs::path tree = dir_.folder(base_ / "install");
    dir_.file(tree / "cache" / "deep" / "asset.bin");
    const fs::path read_only = dir_.file(tree / "config.json");
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    test::ChildProcess ended(host::path_to_utf8(test::test_child_program()), {"exit", "0"}, {});
    ASSERT_TRUE(ended.wait(STAND_IN_PATIENCE));

    const std::string script =
        "Start-Sleep -Milliseconds 20; Wait-Process -Id " + std::to_string(ended.pid()) +
        " -Timeout 30 -ErrorAction SilentlyContinue; "
        "for ($i=0; $i -lt 20; $i++) { try { Move-Item -LiteralPath " +
        single_quoted(fresh) + " -Destination " + single_quoted(stale) +
        " -Force -ErrorAction Stop; break } catch { Start-Sleep -Milliseconds 300 } }; "
        "Remove-Item -LiteralPath " +
        single_quoted(tree) +
        " -Recurse -Force -ErrorAction SilentlyContinue; "
        "Start-Process -FilePath " +
        single_quoted(host::path_from_utf8(host::win::powershell_path())) + "; Get-Date -Format 'o'";
    run_encoded(script);

    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(test::read_file(stale), "new");
    EXPECT_FALSE(fs::exists(tree)) << "read-only files and nested folders go too";
    // The started program is the stand-in again, whose empty command line is
    // none it knows.
    ASSERT_TRUE(test::wait_until([&] { return records().size() == 3; }, STAND_IN_PATIENCE))
        << records().size();
    const auto all = records();
    EXPECT_EQ(all[0], (test::PowerShellRecord{"script", script}));
    EXPECT_EQ(all[1], (test::PowerShellRecord{"unsupported", "Get-Date -Format 'o'"}));
    EXPECT_EQ(all[2].kind, "unsupported");
}

TEST_F(StandInPowerShellTest, RetriesTheLoopThroughItsCatchUntilBreak) {
    // The first move fails (nothing to move yet); the catch block puts the
    // file in place, so the second round moves it and breaks out.
    const fs::path later = dir_.file(base_ / "later", "payload");
    const fs::path source = base_ / "source";
    const fs::path target = base_ / "target";
    run_encoded("for ($i=0; $i -lt 3; $i++) { try { Move-Item -LiteralPath " + single_quoted(source) +
                " -Destination " + single_quoted(target) +
                " -Force -ErrorAction Stop; break } catch { Move-Item -LiteralPath " + single_quoted(later) +
                " -Destination " + single_quoted(source) + " -Force -ErrorAction Stop } }");

    EXPECT_EQ(test::read_file(target), "payload");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(later));
    EXPECT_TRUE(test::powershell_records_of_kind(records(), "unsupported").empty());
}

TEST_F(StandInPowerShellTest, WaitsForTheNamedProcessToEnd) {
    const fs::path marker = dir_.file(base_ / "marker");
    auto sleeper = std::make_unique<test::ChildProcess>(host::path_to_utf8(test::test_child_program()),
                                                        std::vector<std::string>{"sleep", "60000"},
                                                        std::map<std::string, std::string>{});
    ASSERT_TRUE(sleeper->started());
    const std::string script = "Wait-Process -Id " + std::to_string(sleeper->pid()) +
                               " -Timeout 60 -ErrorAction SilentlyContinue; Remove-Item -LiteralPath " +
                               single_quoted(marker) + " -Recurse -Force -ErrorAction SilentlyContinue";
    ASSERT_TRUE(host::start_hidden_script({script, "", {}}).ok());

    ASSERT_TRUE(test::wait_until([&] { return !records().empty(); }, STAND_IN_PATIENCE));
    EXPECT_TRUE(fs::exists(marker)) << "the script went on while the process still ran";
    sleeper.reset();  // ends the process
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(marker); }, STAND_IN_PATIENCE));
}

TEST_F(StandInPowerShellTest, RunsAnIfBlockOnlyWhenItsTestPathConditionHolds) {
    const fs::path file = dir_.file(base_ / "present");
    const fs::path absent = base_ / "absent";
    const auto test_path = [](const fs::path& path) {
        return "Test-Path -LiteralPath " + single_quoted(path);
    };
    const struct {
        std::string condition;
        bool runs;
    } cases[] = {
        {test_path(file), true},
        {test_path(base_), true},
        {test_path(absent), false},
        {"-not (" + test_path(file) + ")", false},
        {"-not (" + test_path(absent) + ")", true},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_.folder(base_ / "target");
        dir_.file(target / "inside");
        run_encoded("if (" + c.condition + ") { Remove-Item -LiteralPath " + single_quoted(target) +
                    " -Recurse -Force -ErrorAction SilentlyContinue }");
        EXPECT_EQ(fs::exists(target), !c.runs) << c.condition;
    }
    EXPECT_TRUE(test::powershell_records_of_kind(records(), "unsupported").empty());
}

TEST_F(StandInPowerShellTest, TakesAScriptAfterCommandAndRecordsWhatItCannotRead) {
    const fs::path doomed = dir_.folder(base_ / "doomed");
    auto run = host::run_captured(host::win::powershell_path(),
                                  {"-NoProfile", "-Command",
                                   "Remove-Item -LiteralPath " + single_quoted(doomed) +
                                       " -Recurse -Force -ErrorAction SilentlyContinue"},
                                  STAND_IN_PATIENCE);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_FALSE(fs::exists(doomed));

    // A string never closed is no script at all: nothing of it runs.
    const fs::path kept = dir_.folder(base_ / "kept");
    run_encoded("Remove-Item -LiteralPath " + single_quoted(kept) +
                " -Recurse -Force -ErrorAction SilentlyContinue; 'open");
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(test::powershell_records_of_kind(records(), "unsupported").size(), 1u);
}

}  // namespace
}  // namespace tarnevo

#endif
