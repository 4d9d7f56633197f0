// The compute runner with a stand-in engine in a real sandbox job, against a
// scripted loopback service for the asset and the upload. Runs under Wine too.

#include "engine/compute_runner.hpp"
#include "engine/task_steps.hpp"
#include "host/crypto.hpp"
#include "host/hardware.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "support/async.hpp"
#include "support/fifo.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

namespace tarnevo::engine {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using test::http_answer;
using test::RawHttpServer;
using test::RawRequest;

std::string stand_in_engine() {
    return host::path_to_utf8(host::current_exe_path()->parent_path() / TARNEVO_STAND_IN_ENGINE_NAME);
}

// Unwraps the parse result without a check of its own, so it is meant for text already known to be
// JSON.
json::Value parsed(const std::string& text) {
    return json::parse(text).value();
}

// Each test gets a fresh folder, state, service and pool. A test calls run() with the task's
// members, then looks at what the task left behind: the answer, the uploaded body, the log
// entries, the work folder.
class ComputeRunner : public ::testing::Test {
protected:
    // The handler reads asset and upload_status through this at each request, so a test can change
    // them between runs.
    ComputeRunner()
        : state(test::make_state(dir.path())), service([this](const RawRequest& r, tcp::socket& s) {
              // The spaces on both sides match the whole request target. Every other request, the
              // upload to /out included, is answered with upload_status and an empty body.
              const bool is_asset = r.request_line().find(" /asset ") != std::string::npos;
              test::write_raw(s, is_asset ? http_answer(200, asset) : http_answer(upload_status, ""));
          }) {
        state->inner.hardware.ai_path = stand_in_engine();
        // Only one solver is listed, which lets a calculix sweep count as not installed until a
        // test replaces the list.
        state->inner.hardware.sim_solvers = {"openfoam"};
        context.blocking = &pool;
        context.data_dir = dir.path();
    }

    // The members are raw JSON spliced in before the closing brace, so they must be empty or begin
    // with a comma, as in ,"kind":"ai.batch".
    std::string run(const std::string& members) {
        const std::string text =
            R"({"t":"compute_task","task_id":"c-1","output_key":"o","output_put_url":")" +
            service.url("/out") + "\"" + members + "}";
        return test::run_async(run_compute_task(*state, context, parsed(text)));
    }

    // An answer without a reason gives an empty string, which is how the tests recognise a task
    // that did not fail.
    static std::string reason_of(const std::string& answer) {
        const json::Value object = parsed(answer);
        const json::Value* reason = object.find("reason");
        return reason == nullptr ? "" : reason->as_string();
    }

    // The latest upload.
    std::optional<RawRequest> upload() const {
        // Later PUTs overwrite earlier ones and asset GETs are skipped. With no PUT at all the
        // result stays empty.
        std::optional<RawRequest> latest;
        for (const auto& r : service.received()) {
            if (r.request_line().rfind("PUT ", 0) == 0) latest = r;
        }
        return latest;
    }

    // Counts entries containing the text, not occurrences within them. It takes the state mutex
    // itself, so call it outside any lock a test holds.
    std::size_t logs_with(std::string_view text) {
        std::lock_guard lock(state->mutex);
        auto all = state->inner.logs.entries();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogEntry& e) {
            return e.msg.find(text) != std::string::npos;
        }));
    }

    // A work folder that was never made counts as gone too. If it can't be read, is_empty returns
    // false and the check fails.
    bool work_dirs_gone() const {
        std::error_code ec;
        return !fs::exists(dir.path() / "work") || fs::is_empty(dir.path() / "work", ec);
    }

    // Declaration order matters: the state needs the folder first, and destruction runs backwards,
    // so the service goes before the asset and status its handler reads, and the pool outlives the
    // context pointing at it.
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    std::string asset = "model weights";
    unsigned upload_status = 200;
    RawHttpServer service;
    boost::asio::thread_pool pool{2};
    RunnerContext context;
};

TEST_F(ComputeRunner, RunsTheEngineOnItsSpecAndUploadsTheResult) {
    const std::string digest = host::sha256_hex(asset);
    // The params are sent with z before a, so the sorted order expected below can't be a mere copy
    // of the input.
    const std::string answer = run(R"(,"kind":"ai.batch","params":{"z":1,"a":[true]},"asset_sha256":")" +
                                   digest + R"(","asset_url":")" + service.url("/asset") + "\"");

    const auto put = upload();
    ASSERT_TRUE(put) << answer;
    EXPECT_EQ(put->header("content-type"), "application/octet-stream");
    // The stand-in echoes its spec, so the upload shows what the engine was given.
    const json::Value spec = parsed(put->body);
    EXPECT_EQ(spec.find("asset_path")->as_string(), host::path_to_utf8(state->cas->root / (digest + ".bin")));
    EXPECT_EQ(spec.find("kind")->as_string(), "ai.batch");
    EXPECT_EQ(*spec.find("params"), parsed(R"({"a":[true],"z":1})"));
    EXPECT_TRUE(put->body.starts_with(R"({"asset_path":)"));
    // Compares raw text, where the parsed comparison above would accept keys in any order.
    EXPECT_NE(put->body.find(R"(,"params":{"a":[true],"z":1},"task_id":"c-1"})"), std::string::npos);
    // The reported digest must be that of the very bytes the service received.
    EXPECT_NE(answer.find(R"("output_sha256":")" + host::sha256_hex(put->body) + "\""), std::string::npos)
        << answer;
    EXPECT_EQ(state->inner.tiles_completed, 1u);
    EXPECT_EQ(logs_with("Received ai.batch task c-1 via AI Batch Worker"), 1u);
    EXPECT_EQ(logs_with("ai.batch asset resolved via wan (sha=" + digest.substr(0, 12) + "\u2026)"), 1u);
    EXPECT_TRUE(work_dirs_gone());
}

// The reason repeats the kind as sent, so a task without one ends at the colon, while the log
// names the engine by its label.
TEST_F(ComputeRunner, MissingEnginesAreNamedAndLeaveTheDeskAlone) {
    struct Case {
        std::string members;
        std::string reason;
        std::string log;
    };
    for (const Case& c :
         {Case{R"(,"kind":"render.x")", "engine_not_installed:render.x",
               "Compute task c-1 (render.x) skipped: Unknown Engine not installed."},
          Case{"", "engine_not_installed:", "Compute task c-1 () skipped: Unknown Engine not installed."},
          Case{R"(,"kind":"sim.sweep","params":{"solver":"calculix"})", "engine_not_installed:sim.sweep",
               "skipped: Engineering Solver not installed."},
          Case{R"(,"kind":"ue5.mrq")", "engine_not_installed:ue5.mrq",
               "skipped: Unreal Engine 5 MRQ not installed."}}) {
        EXPECT_EQ(reason_of(run(c.members)), c.reason) << c.members;
        // All cases share one log, so each text has to be distinct enough to match a single entry.
        EXPECT_EQ(logs_with(c.log), 1u) << c.log;
    }
    std::lock_guard lock(state->mutex);
    // A task whose engine starts leaves the desk "free", even on failure, so "paused" shows that
    // these never touched it.
    EXPECT_EQ(desk_state_text(state->inner.desk_state), "paused");
}

TEST_F(ComputeRunner, EverySolverTheProbeFindsStarts) {
    // Stand-ins under every bare name the platform's probe tries, alone in
    // PATH, so both the probe and the task start find them there.
    test::TempDir bin;
    for (const auto& row : host::platform_probe_layout().sim_solvers) {
        for (const std::string& candidate : row.candidates) {
            // A candidate with a slash or backslash is a path, not a name looked up in PATH.
            if (candidate.find_first_of("/\\") != std::string::npos) continue;
            // Without options copy_file throws when the target exists, so a bare name listed twice
            // would fail the test here.
            fs::copy_file(host::path_from_utf8(stand_in_engine()),
                          bin.path() / host::path_from_utf8(candidate));
        }
    }
    test::ScopedEnv path("PATH", host::path_to_utf8(bin.path()));
    const HardwareInfo found =
        host::probe_hardware_with(host::platform_probe_layout(), host::run_probe_child, dir.path());
    ASSERT_EQ(found.sim_solvers, (std::vector<std::string>{"openfoam", "calculix", "freecad"}));

    state->inner.hardware.sim_solvers = found.sim_solvers;
    for (const std::string& solver : found.sim_solvers) {
        const std::string answer = run(R"(,"kind":"sim.sweep","params":{"solver":")" + solver + "\"}");
        EXPECT_EQ(reason_of(answer), "") << solver << ": " << answer;
        // The stand-in echoes its spec: the latest upload is this solver's.
        const auto put = upload();
        ASSERT_TRUE(put) << solver;
        // Checking the solver's name also catches a leftover upload from the previous round.
        EXPECT_NE(put->body.find(R"("params":{"solver":")" + solver + "\"}"), std::string::npos) << put->body;
    }
    EXPECT_EQ(logs_with("Received sim.sweep task c-1 via Engineering Solver"), found.sim_solvers.size());
}

TEST_F(ComputeRunner, EngineFailuresHaveTheirReasons) {
    struct Case {
        std::string members;
        unsigned upload_status;
        std::string reason;
    };
    // The last case asks for a digest of 64 b's while the service sends "model weights", so the
    // download succeeds but the hash can't match.
    for (const Case& c : {Case{R"(,"kind":"ai.batch","params":{"mode":"fail"})", 200, "ai.batch_failed"},
                          Case{R"(,"kind":"ai.batch","params":{"mode":"empty"})", 200, "missing_output"},
                          Case{R"(,"kind":"ai.batch")", 500, "upload_failed"},
                          Case{R"(,"kind":"ai.batch","asset_sha256":")" + std::string(64, 'b') +
                                   R"(","asset_url":")" + service.url("/asset") + "\"",
                               200, "asset_download_failed"}}) {
        upload_status = c.upload_status;
        EXPECT_EQ(reason_of(run(c.members)), c.reason) << c.members;
        EXPECT_TRUE(work_dirs_gone()) << c.members;
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(desk_state_text(state->inner.desk_state), "free");
    }
    // None of the four runs may count as completed, not even the one that failed only at its
    // upload.
    EXPECT_EQ(state->inner.tiles_completed, 0u);
    EXPECT_EQ(logs_with("ai.batch asset fetch failed: sha256 mismatch: expected " + std::string(64, 'b')),
              1u);
}

TEST_F(ComputeRunner, AnOutputThatIsNoFileIsMissing) {
    const fs::path folder = dir.folder("out-folder");
    EXPECT_FALSE(test::run_async(read_output(context, folder)));
#ifndef _WIN32
    // The engine names its output, so it can leave a FIFO there that nothing will ever write.
    const fs::path fifo = dir.path() / "out-fifo";
    ASSERT_TRUE(test::make_fifo(fifo));
    // Filled beforehand, so the check for an empty result fails if the read never ran.
    std::optional<std::string> read = "not read";
    // Opening a FIFO for reading normally blocks until a writer opens it, which would hang the
    // task.
    EXPECT_TRUE(test::finishes_without_a_writer(fifo, [&] {
        read = test::run_async(read_output(context, fifo));
    })) << "reading the output waited for a writer of the FIFO";
    EXPECT_FALSE(read);
#endif
    EXPECT_EQ(test::run_async(read_output(context, dir.file("out-file", "result"))), "result");
}

TEST(ComputeArguments, UnrealCommandLineTakesItsSettingsFromParams) {
    // With no asset nothing takes its place, so the leading "" is the level, kept as given. A
    // width of 2.5 is no whole number and falls back to 3840, while 1080 is used.
    const auto without_asset = compute_arguments(
        "ue5.mrq", parsed(R"({"level":"","res_x":2.5,"res_y":1080})"), std::nullopt, "spec", "out");
    EXPECT_EQ(without_asset, (std::vector<std::string>{"", "-game", "-LevelSequence=/Game/Cinematics/Shot01",
                                                       "-MoviePipelineConfig=/Game/TarnevoMRQConfig",
                                                       "-ResX=3840", "-ResY=1080", "-Windowed",
                                                       "-NoLoadingScreen", "-NoSound", "-unattended"}));
    // Here the level is absent rather than empty, so the default map follows the project path.
    const auto with_asset = compute_arguments("ue5.mrq", parsed(R"({"sequence":"/Game/S2"})"),
                                              std::string("C:/a.uproject"), "s", "o");
    EXPECT_EQ(with_asset[0], "C:/a.uproject");
    EXPECT_EQ(with_asset[1], "/Game/Maps/Main");
    EXPECT_EQ(with_asset[3], "-LevelSequence=/Game/S2");
    EXPECT_EQ(compute_arguments("sim.sweep", parsed("{}"), std::nullopt, "s.json", "r.out"),
              (std::vector<std::string>{"--spec", "s.json", "--out", "r.out"}));
}

// The asset key stays in the spec as null instead of being left out, so an engine finds the same
// five keys either way.
TEST(ComputeArguments, SpecHoldsNullWithoutAnAssetAndAnEmptyObjectWithoutParams) {
    EXPECT_EQ(
        task_spec_json(std::nullopt, "ai.batch", "o/result.out", json::Value(json::Object{}), "t"),
        R"({"asset_path":null,"kind":"ai.batch","output_path":"o/result.out","params":{},"task_id":"t"})");
}

}  // namespace
}  // namespace tarnevo::engine
