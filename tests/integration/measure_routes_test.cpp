// The first-run benchmark and the eviction proof as the local API runs them:
// the real routines and routes with scripted measurements, and the service's
// health route on a loopback fake for the latency.

#include "api/measure.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "state/config.hpp"
#include "support/async.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnevo::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// The fixture hands this value both to the router's UiAuth and, by default, to the header post()
// sends; the two have to match for a request to be let in.
constexpr const char* TOKEN = "feedfacefeedfacefeedfacefeedface";

// residual_processes keeps its default, which the proof route prints as 0. The p99 has three
// decimals on purpose: the report must carry 3.456 unchanged while the benchmark's log line rounds
// it to 3.46.
EvictionProofReport passing_proof() {
    EvictionProofReport proof;
    proof.runs = 20;
    proof.min_ms = 0.5;
    proof.p50_ms = 1.25;
    proof.p95_ms = 2.5;
    proof.p99_ms = 3.456;
    proof.max_ms = 4.0;
    proof.sla_pass = true;
    return proof;
}

// The card's name and its 6144 MB differ from the sampled row's, so a test can tell which source a
// reported figure came from. Pass nullopt for a desk where no Blender was found.
HardwareInfo probed_hardware(std::optional<std::string> blender_path) {
    HardwareInfo hardware;
    hardware.hostname = "BENCH-DESK";
    hardware.gpu_name = "Probed GPU";
    hardware.vram_mb = 6144;
    hardware.blender_path = std::move(blender_path);
    hardware.blender_version = "Blender 4.2.0";
    return hardware;
}

GpuTelemetry sampled_gpu(std::string name, std::uint32_t vram_total_mb) {
    GpuTelemetry gpu;
    gpu.name = std::move(name);
    gpu.vram_total_mb = vram_total_mb;
    return gpu;
}

// Runs the real benchmark against scripted results. The tools read hardware_, rows_, proof_ and
// the two hooks through this when they are called, so a test may change them up to that moment, or
// between two runs. The results are copied out, not moved, so one script serves several runs.
class Measuring : public ::testing::Test {
protected:
    Measuring() {
        // The constructor body runs after the members below are initialised, so the state and the
        // loopback service both exist here. Pointing api_url at the service is what lets the
        // latency check reach it.
        std::lock_guard lock(state_->mutex);
        state_->inner.config.api_url = service_.base_url();
    }

    // Stand-ins that answer from the script and note the stage the
    // benchmark shows while each of them runs.
    MeasureTools tools() {
        MeasureTools t;
        // Captures of a coroutine lambda live in the closure, not in the coroutine's frame, so the
        // MeasureTools object has to outlive each call it starts. The parameters are taken by
        // value for the same reason: the frame then owns them.
        t.probe_hardware =
            [this](std::filesystem::path data_folder) -> asio::awaitable<Result<HardwareInfo>> {
            note_stage("probe");
            probed_in_ = std::move(data_folder);
            // Thrown from inside the coroutine, so it reaches whoever awaits the probe as an
            // exception and not as a failed Result.
            if (throw_in_probe_) throw std::runtime_error("probe blew up");
            co_return hardware_;
        };
        t.sample_gpus = [this](std::string name,
                               std::uint32_t vram_mb) -> asio::awaitable<Result<std::vector<GpuTelemetry>>> {
            note_stage("sample");
            sampled_with_ = name + "/" + std::to_string(vram_mb);
            co_return rows_;
        };
        t.prove_eviction = [this](std::uint64_t runs) -> asio::awaitable<Result<EvictionProofReport>> {
            note_stage("proof");
            proof_runs_ = runs;
            // Runs while the benchmark is still waiting for its proof, which gives a test a fixed
            // point in the middle of a run.
            if (during_proof_) co_await during_proof_();
            co_return proof_;
        };
        return t;
    }

    // Locks the state itself, so a tool has to be called with the mutex free.
    void note_stage(const char* tool) {
        std::lock_guard lock(state_->mutex);
        stages_.push_back(std::string(tool) + ": " + state_->inner.bench_stage);
        running_seen_.push_back(state_->inner.bench_running);
    }

    Result<BenchmarkReport> benchmark() {
        // A named local keeps the closures alive until run_async has returned the result.
        MeasureTools t = tools();
        return test::run_async(run_first_run_benchmark(*state_, t));
    }

    std::vector<LogEntry> logs() {
        std::lock_guard lock(state_->mutex);
        return state_->inner.logs.entries();
    }
    // Hands out a copy taken under the lock, so a test can compare many fields from one moment.
    // Don't call this or logs() while holding the mutex.
    StateInner inner() {
        std::lock_guard lock(state_->mutex);
        return state_->inner;
    }

    test::FakeService service_;
    // Order matters from here on: state_ and blender_file_ are built from dir_, and hardware_ from
    // blender_file_.
    test::TempDir dir_;
    std::shared_ptr<AppState> state_ = test::make_state(dir_.path());
    fs::path blender_file_ = dir_.file("blender", "#!");

    Result<HardwareInfo> hardware_ = probed_hardware(blender_file_.string());
    Result<std::vector<GpuTelemetry>> rows_ = std::vector{sampled_gpu("Sampled GPU", 8192)};
    Result<EvictionProofReport> proof_ = passing_proof();
    bool throw_in_probe_ = false;
    std::function<asio::awaitable<void>()> during_proof_;

    std::vector<std::string> stages_;
    std::vector<bool> running_seen_;
    std::string sampled_with_;
    fs::path probed_in_;
    std::uint64_t proof_runs_ = 0;
};

TEST_F(Measuring, ABenchmarkRatesStoresSavesAndLogsTheDesk) {
    Result<BenchmarkReport> report = benchmark();
    ASSERT_TRUE(report) << report.error();

    // Probe and sample share one stage text; it changes only before the proof.
    EXPECT_EQ(stages_, (std::vector<std::string>{
                           "probe: Detecting GPUs, VRAM & Blender Cycles\u2026",
                           "sample: Detecting GPUs, VRAM & Blender Cycles\u2026",
                           "proof: Measuring 20\u00d7 Windows JobObject eviction (<50 ms SLA)\u2026",
                       }));
    EXPECT_EQ(running_seen_, (std::vector{true, true, true}));
    // The sampler is given the probe's name and memory, here "Probed GPU" and 6144.
    EXPECT_EQ(sampled_with_, "Probed GPU/6144");
    EXPECT_EQ(probed_in_, data_folder(*state_));  // the state's, not the environment's
    EXPECT_EQ(proof_runs_, 20u);

    EXPECT_EQ(report->gpu_name, "Sampled GPU");
    EXPECT_EQ(report->gpu_count, 1u);
    EXPECT_EQ(report->vram_total_mb, 8192u);  // the sample's figure beats the probe's 6144
    EXPECT_TRUE(report->blender_ready);
    EXPECT_EQ(report->blender_version, "Blender 4.2.0");
    EXPECT_EQ(report->evict_p99_ms, 3.456);
    EXPECT_TRUE(report->sla_pass);
    // The latency is the figure the check against the loopback service measured.
    const std::optional<std::uint64_t> measured = inner().internet_latency_ms;
    ASSERT_TRUE(measured);
    EXPECT_EQ(report->latency_ms, *measured);
    // The latency differs from run to run, so the expected score is computed from the reported one
    // instead of being written down.
    EXPECT_EQ(report->score, benchmark_score(8192, true, true, report->latency_ms));
    EXPECT_EQ(report->est_monthly_usd, 48u);
    EXPECT_GT(report->completed_at, 0u);

    const StateInner after = inner();
    EXPECT_FALSE(after.bench_running);
    // A finished run leaves its score as the stage text, whereas a failed one clears it.
    EXPECT_EQ(after.bench_stage, "Verified \u00b7 Score " + std::to_string(report->score) + "/100");
    EXPECT_EQ(after.last_proof, passing_proof());
    EXPECT_EQ(after.hardware.hostname, "BENCH-DESK");
    ASSERT_EQ(after.gpus.size(), 1u);
    EXPECT_EQ(after.config.benchmark, *report);
    EXPECT_EQ(after.config.blender_path, blender_file_.string());  // filled from the probe

    // Read back from disk, because the checks above only show that the config in memory was
    // updated.
    std::optional<ClientConfig> saved = read_config_file(state_->config_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->benchmark, *report);

    const std::vector<LogEntry> entries = logs();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].msg, "Starting first-run desk readiness benchmark\u2026");
    EXPECT_EQ(entries.back().level, "ok");
    // 8192 MB is shown as 8 GB and 3.456 ms as 3.46.
    EXPECT_EQ(entries.back().msg,
              "First-run benchmark complete: score " + std::to_string(report->score) +
                  "/100 \u00b7 Sampled GPU (8 GB VRAM) \u00b7 p99 3.46 ms \u00b7 ~$48/mo est.");
}

TEST_F(Measuring, AnUnreachableServiceAFailedProofAndAMissingBlenderOnlyLowerTheScore) {
    // The service still answers, but a 503 counts as no connection and gives the fixed latency of
    // 999, so the score can be a plain number below.
    service_.health_status(503);
    hardware_ = probed_hardware(std::nullopt);
    rows_ = std::vector{sampled_gpu("A", 12288), sampled_gpu("B", 12288)};
    // The proof still returns a report, only one that misses its SLA. That is not an error, so the
    // benchmark completes.
    proof_->residual_processes = 1;
    proof_->sla_pass = false;

    Result<BenchmarkReport> report = benchmark();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->latency_ms, 999u);
    EXPECT_FALSE(report->blender_ready);
    EXPECT_EQ(report->gpu_count, 2u);
    // The cards are added up: 12288 + 12288 = 24576 MB, logged as 24 GB beside the first card's
    // name.
    EXPECT_EQ(report->vram_total_mb, 24576u);
    EXPECT_EQ(report->score, 55u + 3u);
    EXPECT_EQ(report->est_monthly_usd, 2u * 65u);
    EXPECT_EQ(logs().back().level, "warn");
    EXPECT_EQ(logs().back().msg.find("First-run benchmark complete: score 58/100 \u00b7 A (24 GB VRAM)"), 0u);
}

TEST_F(Measuring, AConfiguredBlenderCountsWithoutBeingCheckedOnDisk) {
    // The probe's path names no file, so readiness can only come from the configured path, which
    // the probe must not replace.
    hardware_ = probed_hardware(dir_.path().string() + "/no-such-blender");
    {
        std::lock_guard lock(state_->mutex);
        state_->inner.config.blender_path = "C:/elsewhere/blender.exe";
    }
    Result<BenchmarkReport> report = benchmark();
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->blender_ready);
    EXPECT_EQ(inner().config.blender_path, "C:/elsewhere/blender.exe");
}

TEST_F(Measuring, AFailedProofKeepsTheInventoryAndLetsTheNextBenchmarkRun) {
    // Known content in the config file makes an unwanted save visible: the Blender path is filled
    // in memory, yet the file must still read "{}" afterwards.
    dir_.file("config.json", "{}");
    // Makes sure the file just written is the one the state would save to; otherwise the later
    // check would prove nothing.
    ASSERT_EQ(state_->config_path, dir_.path() / "config.json");
    proof_ = fail("child did not exit within 2s");
    const std::size_t logged_before = logs().size();

    Result<BenchmarkReport> report = benchmark();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "child did not exit within 2s");
    StateInner after = inner();
    EXPECT_FALSE(after.bench_running);
    EXPECT_EQ(after.bench_stage, "");
    EXPECT_EQ(after.hardware.hostname, "BENCH-DESK");
    EXPECT_EQ(after.config.blender_path, blender_file_.string());
    EXPECT_FALSE(after.config.benchmark);
    EXPECT_FALSE(after.last_proof);
    EXPECT_EQ(test::read_file(state_->config_path), "{}");
    EXPECT_EQ(logs().size(), logged_before + 1);  // the start line only

    proof_ = passing_proof();
    EXPECT_TRUE(benchmark());
}

TEST_F(Measuring, AToolThatThrowsStillEndsTheRun) {
    throw_in_probe_ = true;
    // The exception passes through the benchmark to the caller, and the running flag and stage
    // must be reset on that way out too, or the next run would be refused.
    EXPECT_THROW((void)benchmark(), std::runtime_error);
    EXPECT_FALSE(inner().bench_running);
    EXPECT_EQ(inner().bench_stage, "");
    throw_in_probe_ = false;
    EXPECT_TRUE(benchmark());
}

TEST_F(Measuring, ASecondBenchmarkDuringTheFirstIsRefusedWithoutATrace) {
    std::optional<Result<BenchmarkReport>> second;
    std::string stage_seen_by_second;
    std::size_t logged_before_second = 0;
    MeasureTools inner_tools = tools();
    // Starting the second run from the first one's proof makes the overlap certain without relying
    // on timing.
    during_proof_ = [&]() -> asio::awaitable<void> {
        // Counted after the first run's start line, so only its summary may be added later.
        logged_before_second = logs().size();
        second = co_await run_first_run_benchmark(*state_, inner_tools);
        // Locked only after the await, since the benchmark needs the mutex itself.
        std::lock_guard lock(state_->mutex);
        stage_seen_by_second = state_->inner.bench_stage;
    };

    Result<BenchmarkReport> first = benchmark();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), "Benchmark already running");
    EXPECT_EQ(stage_seen_by_second, "Measuring 20\u00d7 Windows JobObject eviction (<50 ms SLA)\u2026");
    EXPECT_EQ(stages_.size(), 3u) << "the refused benchmark ran a tool";
    // The refusal logged nothing: the first run's summary follows its start line.
    const std::vector<LogEntry> entries = logs();
    EXPECT_EQ(entries.size(), logged_before_second + 1);
    EXPECT_EQ(entries.back().msg.find("First-run benchmark complete"), 0u);
}

// --- the two routes ------------------------------------------------------

class MeasureRoutes : public Measuring {
protected:
    // Calls the router directly, with no socket. A null token leaves the header out altogether.
    api::Response post(const std::string& target, const char* token = TOKEN) {
        api::IncomingRequest in;
        in.message.method(http::verb::post);
        in.message.target(target);
        if (token != nullptr) in.message.set("x-tarnevo-local-token", token);
        // Both routes ignore the body, whatever it is.
        in.message.set(http::field::content_type, "text/plain");
        in.message.body() = "not json {";
        return test::run_async(router_.handle(in));
    }

    json::Value parsed(const api::Response& r) {
        auto value = json::parse(r.body());
        // A non-fatal check, because gtest's ASSERT macros can't be used in a function that
        // returns a value; a failed parse yields a default Value.
        EXPECT_TRUE(value) << r.body();
        return value ? std::move(value).value() : json::Value();
    }

    // Shares state_ with the fixture, so tests can set it up and inspect it around a request. The
    // tools still follow script changes made after the router is built.
    api::Router router_ = api::build_router(
        api::HandlerState{state_, std::make_shared<const api::UiAuth>(api::UiAuth{TOKEN}),
                          std::make_shared<ShutdownNotify>(), std::make_shared<const MeasureTools>(tools())});
};

TEST_F(MeasureRoutes, AProofAnswersWithTheReportItKeptAndLogged) {
    api::Response r = post("/local/proof");
    ASSERT_EQ(r.result(), http::status::ok) << r.body();
    // Pins the start of the raw body, including the key order and 4.0 keeping its decimal.
    EXPECT_EQ(r.body().find(R"({"ok":true,"proof":{"max_ms":4.0,"min_ms":0.5,"p50_ms":1.25,"p95_ms":2.5,)"
                            R"("p99_ms":3.456,"residual_processes":0,"runs":20,"sla_pass":true},"state":{)"),
              0u)
        << r.body();
    const json::Value reply = parsed(r);
    EXPECT_EQ(*reply.find("proof"), *reply.find("state")->find("last_proof"));
    EXPECT_EQ(logs().back().level, "ok");
    EXPECT_EQ(logs().back().msg, eviction_proof_summary(passing_proof()));
    const json::Array& shown = reply.find("state")->find("logs")->as_array();
    // The state in the reply must be taken after the proof was logged, or its last line would be
    // an older one.
    EXPECT_EQ(*shown.back().find("msg"), json::Value(eviction_proof_summary(passing_proof())));
}

TEST_F(MeasureRoutes, AFailedProofAnswers500AndKeepsTheEarlierProof) {
    EvictionProofReport earlier = passing_proof();
    // Five runs set this proof apart from the scripted one, so a replacement would show.
    earlier.runs = 5;
    {
        std::lock_guard lock(state_->mutex);
        state_->inner.last_proof = earlier;
    }
    const std::size_t logged_before = logs().size();
    proof_ = fail("child did not exit within 2s");
    api::Response r = post("/local/proof");
    EXPECT_EQ(r.result(), http::status::internal_server_error);
    EXPECT_EQ(r.body(), R"({"error":"child did not exit within 2s"})");
    EXPECT_EQ(inner().last_proof, earlier);
    EXPECT_EQ(logs().size(), logged_before);
}

TEST_F(MeasureRoutes, ABenchmarkAnswersWithItsReportAndTheStateAfterIt) {
    api::Response r = post("/local/benchmark");
    ASSERT_EQ(r.result(), http::status::ok) << r.body();
    // The prefix stops at completed_at, whose value comes from the clock.
    EXPECT_EQ(r.body().find(
                  R"({"benchmark":{"blender_ready":true,"blender_version":"Blender 4.2.0","completed_at":)"),
              0u)
        << r.body();
    const json::Value reply = parsed(r);
    EXPECT_EQ(*reply.find("ok"), json::Value(true));
    EXPECT_EQ(*reply.find("benchmark"), *reply.find("state")->find("benchmark"));
    EXPECT_EQ(*reply.find("state")->find("bench_running"), json::Value(false));
}

TEST_F(MeasureRoutes, RefusalsStartNothing) {
    {
        std::lock_guard lock(state_->mutex);
        // Set by hand, with no run behind it, so it stays set for the requests below.
        state_->inner.bench_running = true;  // another benchmark is under way
    }
    api::Response busy = post("/local/benchmark");
    EXPECT_EQ(busy.result(), http::status::bad_request);
    EXPECT_EQ(busy.body(), R"({"error":"Benchmark already running"})");

    for (const char* target : {"/local/proof", "/local/benchmark"}) {
        api::Response r = post(target, nullptr);
        // The benchmark is still marked as running here, yet the answer is 403 and not 400: the
        // token is checked before the busy flag.
        EXPECT_EQ(r.result(), http::status::forbidden) << target;
    }
    EXPECT_TRUE(stages_.empty());
}

}  // namespace
}  // namespace tarnevo::engine
