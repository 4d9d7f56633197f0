/*
 * Checks the output parsers, the engine and host name rules, and the hardware probe as a whole.
 * Parser cases pass text straight in, while the ProbeTest cases build a layout whose folders lie
 * under a temporary directory and hand the probe a fake runner in place of real child processes.
 * Each probe combines the layout, the runner and a data folder into one HardwareInfo, which the
 * tests compare field by field. The fake also records the command lines it was asked to start, so
 * tests can tell which candidates were tried and which were skipped. The last tests pass runners
 * of their own to check overlap, finishing order and the thread in use.
 */
#include "host/hardware.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/paths.hpp"
#include "probe_fakes.hpp"
#include "support/host_test_env.hpp"

namespace tarnevo::host {
namespace {

using test::exited;
using test::FakeChildren;
using test::Rendezvous;
using test::ScopedEnv;
using test::TempDir;

// The name is the trimmed text before the first comma, and the rest of that line must be a plain
// 32-bit number or the memory becomes 8192. So "Tesla T4, 4294967296" keeps its name but gets
// 8192, because the number is one past the range. "Odd, name, 4096" also gets 8192, since what
// follows the first comma is not a number. A first line without a comma, or an empty one, gives no
// result at all, even when a later line would parse.
TEST(NvidiaSmiIdentityTest, ReadsTheFirstGpuOnly) {
    const struct {
        std::string output;
        // Without a name the case expects no identity, and its vram_mb is not looked at.
        std::optional<std::string> name;
        std::uint32_t vram_mb;
    } cases[] = {
        {"NVIDIA GeForce RTX 4090, 24564\nNVIDIA GeForce RTX 3060, 12288\n", "NVIDIA GeForce RTX 4090",
         24564},
        {"  NVIDIA RTX A6000 ,  49140 \r\n", "NVIDIA RTX A6000", 49140},
        {"NVIDIA GeForce RTX 4090, [N/A]\n", "NVIDIA GeForce RTX 4090", 8192},
        {"Tesla T4, +15360", "Tesla T4", 15360},
        {"Tesla T4, 4294967295", "Tesla T4", 4294967295u},
        {"Tesla T4, 4294967296", "Tesla T4", 8192},
        {"Tesla T4, -1", "Tesla T4", 8192},
        {"Tesla T4, 15360 MiB", "Tesla T4", 8192},
        {"Tesla T4,", "Tesla T4", 8192},
        {"Odd, name, 4096", "Odd", 8192},
        {"No comma on this line\nSecond, 1024\n", std::nullopt, 0},
        {"\nFirst line empty, 1024", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto gpu = parse_nvidia_smi_identity(c.output);
        // This has to be an ASSERT: a mismatch must end the test here, because the checks below
        // dereference both optionals.
        ASSERT_EQ(gpu.has_value(), c.name.has_value()) << c.output;
        if (!gpu) continue;
        EXPECT_EQ(gpu->name, *c.name) << c.output;
        EXPECT_EQ(gpu->vram_mb, c.vram_mb) << c.output;
    }
}

// The largest accepted value is 4294967295, and 4294967296 must give nothing rather than wrap
// round to 0. The twenty-digit case would overflow even a 64-bit total, so widening the sum is not
// enough to detect overflow. Leading zeros do not mean octal: "00012" is 12, not 10.
TEST(ReadU32Test, AcceptsAnOptionalPlusAndDigitsOnly) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 0u},
        {"+42", 42u},
        {"00012", 12u},
        {"4294967295", 4294967295u},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12.0", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
    };
    for (const auto& c : cases) EXPECT_EQ(read_u32(c.text), c.value) << c.text;
}

// The result follows the fixed order blender, ue5, ai, sim, whatever combination is set. "blender"
// stands in when no flag is set, but it is not added to a list that already has an entry: ai alone
// gives just "ai".
TEST(DetectedEnginesTest, ListsKindsInOrderAndNeverNothing) {
    const struct {
        bool blender, ue5, ai, sim;
        std::vector<std::string> expected;
    } cases[] = {
        {false, false, false, false, {"blender"}},  {true, false, false, false, {"blender"}},
        {false, true, false, true, {"ue5", "sim"}}, {true, true, true, true, {"blender", "ue5", "ai", "sim"}},
        {false, false, true, false, {"ai"}},
    };
    for (const auto& c : cases) EXPECT_EQ(detected_engines(c.blender, c.ue5, c.ai, c.sim), c.expected);
}

// Being set is what counts, not having text. An empty COMPUTERNAME therefore still wins over
// HOSTNAME and gives an empty name, and "DESK-01" appears only when both variables are unset.
TEST(HostNameTest, PrefersComputerNameThenHostName) {
    const struct {
        std::optional<std::string> computer_name;
        std::optional<std::string> host_name_var;
        std::string expected;
    } cases[] = {
        {"CAFE-DESK-7 ", "linux-box", "CAFE-DESK-7 "},  // used as it is, not trimmed
        {std::nullopt, "linux-box", "linux-box"},
        {"", "linux-box", ""},
        {std::nullopt, std::nullopt, "DESK-01"},
    };
    for (const auto& c : cases) {
        // Both variables are scoped to one pass of the loop, so each case starts from its own pair
        // of values.
        ScopedEnv computer("COMPUTERNAME", c.computer_name);
        ScopedEnv host("HOSTNAME", c.host_name_var);
        EXPECT_EQ(host_name(), c.expected);
    }
}

// GoogleTest builds a new fixture for each TEST_F, so files, answers and recorded calls do not
// carry over between tests. Within one test the cases of a loop do share them, which is why some
// loops depend on the order of their cases or clear the record themselves.
class ProbeTest : public ::testing::Test {
protected:
    TempDir root_;
    // Both overrides start out unset, so a value in the environment of whoever runs the tests
    // cannot decide the result. Tests that need an override declare another ScopedEnv inside the
    // loop.
    ScopedEnv ue5_override_{"TARNEVO_UE5_CMD", std::nullopt};
    ScopedEnv ai_override_{"TARNEVO_AI_WORKER", std::nullopt};
    // Tests fill in answers by program name, with nullopt for a program that cannot be run, and
    // read the command lines back from started.
    FakeChildren children_;

    // The order of the entries is part of the rules under test: candidates are tried from first to
    // last and the first that counts wins. The folders for Epic Games, Blender and FreeCAD lie
    // under root_, so a test makes an installation appear by creating files there. The editor path
    // is relative because it is looked up inside each engine folder.
    ProbeLayout layout() const {
        return ProbeLayout{
            .gpu_name_query = {"powershell", "-NoProfile", "-NonInteractive", "-Command", "name query"},
            .epic_games_folder = root_.path() / "Epic Games",
            .ue5_editor = std::filesystem::path("Engine") / "Binaries" / "UnrealEditor-Cmd.exe",
            .ai_worker_file = "tarnevo-ai-worker.exe",
            .ai_tools = {{"sd-cli.exe", "stable-diffusion.cpp"}, {"whisper-cli.exe", "whisper.cpp"}},
            .sim_solvers =
                {
                    {"openfoam", {"simpleFoam.exe", "simpleFoam"}, "simpleFoam.exe"},
                    {"calculix", {"ccx.exe", "ccx"}, "ccx.exe"},
                    {"freecad",
                     {path_to_utf8(root_.path() / "FreeCAD" / "FreeCADCmd.exe"), "FreeCADCmd.exe"},
                     "FreeCADCmd.exe"},
                },
            .blender_sources =
                {
                    {path_to_utf8(root_.path() / "Blender Foundation"), keep_blender_foundation_subdir,
                     "blender.exe"},
                    {"blender.exe", nullptr, ""},
                    {"blender", nullptr, ""},
                },
        };
    }

    // Runs all the rules again on each call. The data folder does not exist unless a test has put
    // a worker file into it, and the rules must cope with that.
    HardwareInfo probe() { return probe_hardware_with(layout(), children_.runner(), root_.path() / "data"); }

    // An entry is the program and its arguments joined by single spaces, so the caller must pass
    // the complete command line, as in "ccx --version".
    bool was_started(const std::string& call) const {
        return std::find(children_.started.begin(), children_.started.end(), call) != children_.started.end();
    }
};

// The nvidia-smi answer is used only if it exited with 0 and its first line has a comma. Otherwise
// the trimmed output of the name query gives the name, and memory is fixed at 8192. In the "smi
// fails" case the output would parse to 24564, but exit code 6 discards it, so the result is
// "Radeon RX 7900" with 8192. A failed or blank query ends in "Unknown GPU".
TEST_F(ProbeTest, GpuFallsBackFromNvidiaSmiToTheNameQueryToFixedValues) {
    const struct {
        const char* what;
        std::optional<CapturedRun> smi;
        std::optional<CapturedRun> query;
        std::string name;
        std::uint32_t vram_mb;
    } cases[] = {
        {"two GPUs", exited(0, "RTX 4090, 24564\nRTX 3060, 12288\n"), exited(0, "Other"), "RTX 4090", 24564},
        {"memory not reported", exited(0, "RTX 4090, [N/A]\n"), exited(0, "Other"), "RTX 4090", 8192},
        {"no comma", exited(0, "No devices were found\n"), exited(0, "  Intel Arc A770 \r\n"),
         "Intel Arc A770", 8192},
        {"smi fails", exited(6, "RTX 4090, 24564\n"), exited(0, "Radeon RX 7900\r\n"), "Radeon RX 7900",
         8192},
        {"query blank", std::nullopt, exited(0, " \r\n\t"), "Unknown GPU", 8192},
        {"query fails", std::nullopt, exited(1, "Some GPU"), "Unknown GPU", 8192},
        {"nothing runs", std::nullopt, std::nullopt, "Unknown GPU", 8192},
    };
    for (const auto& c : cases) {
        children_.answers = {{"nvidia-smi", c.smi}, {"powershell", c.query}};
        const auto info = probe();
        EXPECT_EQ(info.gpu_name, c.name) << c.what;
        EXPECT_EQ(info.vram_mb, c.vram_mb) << c.what;
    }
    // The record is not cleared between cases, so these two checks cover the calls of the whole
    // loop. They pin the exact arguments, on which the format read by the parser depends.
    EXPECT_TRUE(was_started("nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits"));
    EXPECT_TRUE(was_started("powershell -NoProfile -NonInteractive -Command name query"));
}

TEST_F(ProbeTest, ADeskWithNothingInstalledStillOffersBlender) {
    const auto info = probe();
    EXPECT_EQ(info.blender_path, std::nullopt);
    EXPECT_EQ(info.blender_version, std::nullopt);
    EXPECT_EQ(info.ue5_path, std::nullopt);
    EXPECT_EQ(info.ai_path, std::nullopt);
    EXPECT_TRUE(info.sim_solvers.empty());
    // The list names blender although blender_path is empty, so an entry here does not prove that
    // an executable was found.
    EXPECT_EQ(info.detected_engines, std::vector<std::string>{"blender"});
}

// A candidate needs exit code 0, and its output is ignored otherwise: with "blender.exe" exiting
// 1, the search moves on to "blender" and reports 3.4.1. Only the first line can give the version.
// For " \n2nd line" that line is blank after trimming, so the result is the plain word "Blender"
// and not the second line.
TEST_F(ProbeTest, BlenderVersionIsTheTrimmedFirstLineOrBlender) {
    const struct {
        std::map<std::string, std::optional<CapturedRun>> answers;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {{{"blender.exe", exited(0, "  Blender 4.2.1 LTS\r\n\tbuild date: 2024\n")}},
         std::pair<std::string, std::string>{"blender.exe", "Blender 4.2.1 LTS"}},
        {{{"blender.exe", exited(0, "")}}, std::pair<std::string, std::string>{"blender.exe", "Blender"}},
        {{{"blender.exe", exited(0, " \n2nd line")}},
         std::pair<std::string, std::string>{"blender.exe", "Blender"}},
        {{{"blender.exe", exited(1, "Blender 4.2")}, {"blender", exited(0, "Blender 3.4.1\n")}},
         std::pair<std::string, std::string>{"blender", "Blender 3.4.1"}},
        {{{"blender.exe", exited(1, "Blender 4.2")}}, std::nullopt},
    };
    for (const auto& c : cases) {
        children_.answers = c.answers;
        // No "Blender Foundation" folder exists in this test, so the first source yields nothing
        // and the two plain command names decide.
        EXPECT_EQ(detect_blender_with(layout().blender_sources, children_.runner()), c.expected);
    }
}

// Version 4.3 would come first but has no executable, so it is passed over without starting
// anything. Version 4.2 is started and exits with 1, and 3.6 then succeeds.
TEST_F(ProbeTest, BlenderFoundationFoldersComeNewestFirstAndNeedTheExecutable) {
    const auto v36 =
        path_to_utf8(root_.file(std::filesystem::path("Blender Foundation") / "Blender 3.6" / "blender.exe"));
    const auto v42 =
        path_to_utf8(root_.file(std::filesystem::path("Blender Foundation") / "Blender 4.2" / "blender.exe"));
    root_.folder(std::filesystem::path("Blender Foundation") / "Blender 4.3");  // no blender.exe inside
    // The plain "blender.exe" could answer too, so a search that went on past 3.6 would show up in
    // the list of started commands.
    children_.answers = {
        {v42, exited(1)}, {v36, exited(0, "Blender 3.6.5\n")}, {"blender.exe", exited(0, "x")}};

    const auto found = detect_blender_with(layout().blender_sources, children_.runner());
    EXPECT_EQ(found, (std::pair<std::string, std::string>{v36, "Blender 3.6.5"}));
    EXPECT_EQ(children_.started, (std::vector<std::string>{v42 + " --version", v36 + " --version"}));
}

// The override is trimmed and used only if it names an existing file; its version then reads "UE5
// Custom". Any other value is passed over in favour of the folder scan, so a wrong setting does
// not hide an installed engine.
TEST_F(ProbeTest, UnrealComesFromTheOverrideOrTheNewestUe5Folder) {
    const auto editor = std::filesystem::path("Engine") / "Binaries" / "UnrealEditor-Cmd.exe";
    const auto epic = std::filesystem::path("Epic Games");
    root_.file(epic / "UE_5.3" / editor);
    // Of the entries under Epic Games only UE_5.3 and UE_5.4 qualify. The higher numbers 5.5 and
    // 5.9 must lose because one has no editor and the other is not a folder.
    const auto newest = path_to_utf8(root_.file(epic / "UE_5.4" / editor));
    root_.file(epic / "UE_4.27" / editor);
    root_.folder(epic / "UE_5.5");  // no editor inside
    root_.file(epic / "UE_5.9");    // a file, not a folder
    const auto custom = path_to_utf8(root_.file("custom/UnrealEditor-Cmd.exe"));

    const struct {
        std::optional<std::string> override_value;
        std::string path;
        std::string version;
    } cases[] = {
        {std::nullopt, newest, "UE_5.4"},
        {path_to_utf8(root_.path() / "missing.exe"), newest, "UE_5.4"},
        {path_to_utf8(root_.path() / "Epic Games"), newest, "UE_5.4"},  // a folder is not a file
        {"  " + custom + "\t", custom, "UE5 Custom"},
    };
    for (const auto& c : cases) {
        // Takes the place of the fixture's unset variable for this one case.
        ScopedEnv override_var("TARNEVO_UE5_CMD", c.override_value);
        const auto info = probe();
        EXPECT_EQ(info.ue5_path, c.path) << c.override_value.value_or("<unset>");
        EXPECT_EQ(info.ue5_version, c.version) << c.override_value.value_or("<unset>");
        EXPECT_EQ(info.detected_engines, std::vector<std::string>{"ue5"});
    }
}

TEST_F(ProbeTest, UnrealFolderScanIgnoresOtherMajorVersions) {
    const auto editor = std::filesystem::path("Engine") / "Binaries" / "UnrealEditor-Cmd.exe";
    root_.file(std::filesystem::path("Epic Games") / "UE_4.27" / editor);
    root_.file(std::filesystem::path("Epic Games") / "ue_5.4" / editor);  // names compare case-sensitively
    EXPECT_EQ(find_ue5_editor(root_.path() / "Epic Games", editor), std::nullopt);
    // A missing base folder is an ordinary "not found", not an error, since most of the engines
    // probed for may not be installed.
    EXPECT_EQ(find_ue5_editor(root_.path() / "no such folder", editor), std::nullopt);
}

// The client's probe looks in the data folder it is given, the one its state
// was built on, not in the one the environment names now.
TEST(ClientProbeTest, LooksForTheAiWorkerInTheGivenDataFolder) {
    TempDir root;
    // data_dir() now points inside the temporary directory, which lets the test place a rival
    // worker there.
    ScopedEnv local_app_data("LOCALAPPDATA", path_to_utf8(root.folder("environment")));
    ScopedEnv no_override("TARNEVO_AI_WORKER", std::nullopt);
    // No tools to find, so the probe's children end at once.
    ScopedEnv path("PATH", path_to_utf8(root.folder("empty")));
    // The name comes from the platform's own layout rather than the fixture's, because
    // probe_hardware is called without a layout.
    const auto worker_file = path_from_utf8(platform_probe_layout().ai_worker_file);
    // Puts a second worker where the environment points. If the probe followed the environment, it
    // would find this one and report the wrong path. The path is made relative because root.file
    // creates files below the temporary directory.
    root.file(std::filesystem::relative(*data_dir() / "workers" / worker_file, root.path()));
    const auto given = root.path() / "given";
    const auto worker = root.file(std::filesystem::path("given") / "workers" / worker_file);

    const HardwareInfo info = probe_hardware(given);
    EXPECT_EQ(info.ai_path, path_to_utf8(worker));
}

// The order is override, then the worker in the data folder, then the tools in table order. A tool
// counts as soon as it can be run, even with exit code 1 or 3, unlike Blender and the solvers,
// which need 0. An override naming a missing file falls through to the next rule.
TEST_F(ProbeTest, AiRuntimeRulesApplyInOrder) {
    const auto worker =
        path_to_utf8(root_.file(std::filesystem::path("data") / "workers" / "tarnevo-ai-worker.exe"));
    const auto custom = path_to_utf8(root_.file("custom-worker.exe"));
    const struct {
        const char* what;
        std::optional<std::string> override_value;
        bool worker_present;
        std::map<std::string, std::optional<CapturedRun>> answers;
        std::optional<std::string> path;
        std::optional<std::string> runtime;
    } cases[] = {
        {"override", " " + custom + " ", true, {}, custom, "Tarnevo AI Worker"},
        {"data folder", path_to_utf8(root_.path() / "missing.exe"), true, {}, worker, "Tarnevo AI Worker"},
        {"sd-cli exits 1",
         std::nullopt,
         false,
         {{"sd-cli.exe", exited(1)}, {"whisper-cli.exe", exited(0)}},
         "sd-cli.exe",
         "stable-diffusion.cpp"},
        {"whisper only",
         std::nullopt,
         false,
         {{"whisper-cli.exe", exited(3)}},
         "whisper-cli.exe",
         "whisper.cpp"},
        {"none", std::nullopt, false, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The removal lasts for the rest of the loop, so cases that need the worker must come
        // before those that do not. Removing it again in later cases does nothing and raises no
        // error.
        if (!c.worker_present) std::filesystem::remove(path_from_utf8(worker));
        ScopedEnv override_var("TARNEVO_AI_WORKER", c.override_value);
        children_.answers = c.answers;
        const auto info = probe();
        EXPECT_EQ(info.ai_path, c.path) << c.what;
        EXPECT_EQ(info.ai_runtime, c.runtime) << c.what;
    }
}

// A solver counts if one of its candidates is an existing file or exits with 0 when asked for its
// version. Results follow the table, not the order of the answers: the last case gives openfoam,
// calculix, freecad.
TEST_F(ProbeTest, SolversCountWhenPresentOrWhenVersionSucceeds) {
    const struct {
        const char* what;
        bool freecad_file;
        std::map<std::string, std::optional<CapturedRun>> answers;
        std::vector<std::string> solvers;
    } cases[] = {
        {"none", false, {}, {}},
        {"exit 1 does not count", false, {{"simpleFoam.exe", exited(1)}, {"ccx", exited(1)}}, {}},
        {"second candidate", false, {{"simpleFoam.exe", exited(1)}, {"simpleFoam", exited(0)}}, {"openfoam"}},
        {"table order",
         true,
         {{"ccx.exe", exited(0)}, {"simpleFoam", exited(0)}},
         {"openfoam", "calculix", "freecad"}},
    };
    for (const auto& c : cases) {
        // The file stays in place once created, so the case that wants it has to be the last one.
        if (c.freecad_file) root_.file(std::filesystem::path("FreeCAD") / "FreeCADCmd.exe");
        children_.answers = c.answers;
        // Cleared for each case so that the checks after the loop see the calls of the last case
        // only.
        children_.started.clear();
        const auto info = probe();
        EXPECT_EQ(info.sim_solvers, c.solvers) << c.what;
        EXPECT_EQ(info.detected_engines.back(), c.solvers.empty() ? "blender" : "sim") << c.what;
    }
    // The last case: a found candidate ends its row, and a file needs no run.
    EXPECT_FALSE(was_started("ccx --version"));
    EXPECT_FALSE(was_started("FreeCADCmd.exe --version"));
    EXPECT_FALSE(was_started(path_to_utf8(root_.path() / "FreeCAD" / "FreeCADCmd.exe") + " --version"));
}

TEST_F(ProbeTest, RulesStartTheirFirstChildrenSideBySide) {
    // nvidia-smi, the first Blender candidate, the first AI tool and the first
    // candidate of each of the three solver rows, all running at one moment.
    Rendezvous rendezvous(6);
    const auto info = probe_hardware_with(layout(), rendezvous.runner(), root_.path() / "data");
    // The six are one GPU, one Blender, one AI and three solver children. If any of these rules
    // waited for another to finish, fewer would overlap and the peak would stay below 6.
    EXPECT_EQ(rendezvous.peak(), 6u);
    EXPECT_EQ(info.gpu_name, "Unknown GPU");
    EXPECT_EQ(info.blender_path, std::nullopt);
    EXPECT_EQ(info.ai_path, std::nullopt);
    EXPECT_TRUE(info.sim_solvers.empty());
    EXPECT_EQ(info.detected_engines, std::vector<std::string>{"blender"});
}

TEST_F(ProbeTest, ResultsKeepTheirPlacesWhateverFinishesFirst) {
    // The first rule of each kind answers last: its child waits until the
    // others have answered (or a generous deadline has passed).
    std::mutex mutex;
    std::condition_variable answered;
    // Counts the answers of the children that do not wait. It is changed and read only with the
    // mutex held.
    int others = 0;
    const std::map<std::string, CapturedRun> answers = {
        {"nvidia-smi", exited(0, "RTX 4090, 24564\n")},
        {"blender.exe", exited(0, "Blender 4.2.1\n")},
        {"sd-cli.exe", exited(1)},
        {"simpleFoam.exe", exited(0)},
        {"ccx.exe", exited(0)},
        {"FreeCADCmd.exe", exited(0)},
    };
    // Called from several threads at once. The answers map is const, so it can be searched before
    // the lock is taken.
    const ProbeRunner runner = [&](const std::string& program,
                                   const std::vector<std::string>&) -> std::optional<CapturedRun> {
        const auto it = answers.find(program);
        // Programs without an answer return before the count, so they cannot release the waiting
        // children early.
        if (it == answers.end()) return std::nullopt;
        std::unique_lock lock(mutex);
        if (program == "simpleFoam.exe" || program == "nvidia-smi") {
            // Waiting releases the mutex, which lets the other children get in and count
            // themselves. Four programs can add to the count, and three are enough to go on. The
            // predicate also covers answers that arrived before the wait began, and the time limit
            // keeps rules that run one after another from hanging the test.
            answered.wait_for(lock, std::chrono::seconds(20), [&] { return others >= 3; });
        } else {
            ++others;
            answered.notify_all();
        }
        return it->second;
    };
    const auto info = probe_hardware_with(layout(), runner, root_.path() / "data");
    EXPECT_EQ(info.gpu_name, "RTX 4090");
    EXPECT_EQ(info.vram_mb, 24564u);
    EXPECT_EQ(info.blender_path, "blender.exe");
    EXPECT_EQ(info.blender_version, "Blender 4.2.1");
    EXPECT_EQ(info.ai_path, "sd-cli.exe");
    EXPECT_EQ(info.ai_runtime, "stable-diffusion.cpp");
    // openfoam stays first although its child was held back until others had answered.
    EXPECT_EQ(info.sim_solvers, (std::vector<std::string>{"openfoam", "calculix", "freecad"}));
    EXPECT_EQ(info.detected_engines, (std::vector<std::string>{"blender", "ai", "sim"}));
}

TEST_F(ProbeTest, OnTheCallerTheRulesGiveTheSameRecordWithoutThreads) {
    children_.answers = {
        {"nvidia-smi", exited(0, "RTX 4090, 24564\n")},
        {"blender.exe", exited(1)},
        {"blender", exited(0, "Blender 4.2.1\n")},
        {"sd-cli.exe", std::nullopt},
        {"whisper-cli.exe", exited(1)},
        {"simpleFoam", exited(0)},
        {"ccx.exe", exited(0)},
    };
    const auto side_by_side = probe();
    // Copied before the record is cleared, because the second run uses the same fake.
    auto started_side_by_side = children_.started;
    children_.started.clear();

    // Guards the list of thread ids even though one thread is expected: if the rules did start
    // threads, the test should report that rather than race on the vector.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    const ProbeRunner fake = children_.runner();
    const ProbeRunner on_caller_runner = [&](const std::string& program,
                                             const std::vector<std::string>& args) {
        {
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        // The lock is already released here, so it covers only the recording and not the fake's
        // own work.
        return fake(program, args);
    };
    const auto on_caller =
        probe_hardware_with(layout(), on_caller_runner, root_.path() / "data", ProbeRules::on_caller);

    EXPECT_EQ(on_caller, side_by_side);
    EXPECT_EQ(on_caller.blender_version, "Blender 4.2.1");
    EXPECT_EQ(on_caller.ai_runtime, "whisper.cpp");
    EXPECT_EQ(on_caller.sim_solvers, (std::vector<std::string>{"openfoam", "calculix"}));
    // Side by side, the calls can be recorded in any order. Sorting both lists compares which
    // commands ran and how often, not when.
    std::sort(started_side_by_side.begin(), started_side_by_side.end());
    std::sort(children_.started.begin(), children_.started.end());
    EXPECT_EQ(children_.started, started_side_by_side);
    // With no recorded calls the loop below would check nothing and pass.
    ASSERT_FALSE(threads.empty());
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarnevo::host
