/*
 * Checks the measurement that starts child processes, kills each one through its job and reports
 * how long that took. The first part feeds fixed microsecond samples to summarize_proof and looks
 * at percentiles, rounding, verdict and JSON text. The second part runs the loop with fakes that
 * log their calls into one shared list, so the order of steps can be compared exactly; the last
 * test kills real children. Requests below five runs are raised to five, which is why the loop
 * tests that ask for one run see five.
 */
#include "host/eviction_proof.hpp"

#include "app/proof_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnevo::host {
namespace {

using namespace std::chrono_literals;

// Zero and the largest 64-bit value are clamped like the rest, so neither an empty sample list nor
// a practically endless proof can be requested.
TEST(ClampProofRunsTest, KeepsTheCountBetweenFiveAndAHundred) {
    const struct {
        std::uint64_t requested;
        std::uint64_t runs;
    } cases[] = {{0, 5}, {1, 5}, {4, 5}, {5, 5}, {6, 6}, {20, 20}, {100, 100}, {101, 100}, {UINT64_MAX, 100}};
    for (const auto& c : cases) EXPECT_EQ(clamp_proof_runs(c.requested), c.runs) << c.requested;
}

TEST(SummarizeProofTest, PicksPercentilesByRankWithoutInterpolation) {
    // The expected picks fit the index (runs - 1) * p, rounded down. With 20 runs, 19 * 0.95 is
    // 18.05, which picks s[18], the sample of 19 ms.
    const struct {
        std::size_t runs;
        double p50, p95, p99;  // sample k is k+1 ms, so these name the indices picked
    } cases[] = {
        {5, 3.0, 4.0, 4.0},       // s[2], s[3], s[3]
        {20, 10.0, 19.0, 19.0},   // s[9], s[18], s[18]
        {100, 50.0, 95.0, 99.0},  // s[49], s[94], s[98]
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> samples;
        // Samples are in microseconds and run from the largest down. A summary that took the input
        // order as sorted would report the maximum as min_ms.
        for (std::size_t k = c.runs; k > 0; --k) samples.push_back(k * 1000);  // unsorted on purpose
        const auto report = summarize_proof(samples, 0);
        EXPECT_EQ(report.runs, c.runs);
        EXPECT_EQ(report.min_ms, 1.0);
        EXPECT_EQ(report.p50_ms, c.p50) << c.runs;
        EXPECT_EQ(report.p95_ms, c.p95) << c.runs;
        EXPECT_EQ(report.p99_ms, c.p99) << c.runs;
        EXPECT_EQ(report.max_ms, static_cast<double>(c.runs));
    }
}

TEST(SummarizeProofTest, ReportsMillisecondsWithThreeDecimals) {
    // EXPECT_EQ compares doubles exactly, so 1234 has to give the very double that the literal
    // 1.234 stands for, not a close neighbour.
    const struct {
        std::uint64_t us;
        double ms;
    } cases[] = {{1234, 1.234}, {5, 0.005}, {0, 0.0}, {999, 0.999}, {50001, 50.001}, {123456789, 123456.789}};
    for (const auto& c : cases) {
        EXPECT_EQ(proof_ms(c.us), c.ms) << c.us;
        // Five equal samples make each percentile this value, so the summary must convert just as
        // proof_ms does.
        EXPECT_EQ(summarize_proof({c.us, c.us, c.us, c.us, c.us}, 0).min_ms, c.ms) << c.us;
    }
}

TEST(SummarizeProofTest, PassesOnlyWithinTheBoundAndWithoutResiduals) {
    // The bound is inclusive: a p99 of 50000 microseconds passes and 50001 fails. A single
    // residual process fails the proof even when each run took just 1 ms.
    const struct {
        const char* name;
        std::vector<std::uint64_t> samples;
        std::uint32_t residuals;
        bool pass;
    } cases[] = {
        // With five runs p99 is s[3]: the slowest run alone does not decide.
        {"p99 exactly at the bound", {1000, 2000, 3000, 50000, 900000}, 0, true},
        {"p99 a microsecond over", {1000, 2000, 3000, 50001, 50001}, 0, false},
        {"fast but one residual", {1000, 1000, 1000, 1000, 1000}, 1, false},
        {"fast and clean", {1000, 1000, 1000, 1000, 1000}, 0, true},
    };
    for (const auto& c : cases) {
        const auto report = summarize_proof(c.samples, c.residuals);
        EXPECT_EQ(report.sla_pass, c.pass) << c.name;
        EXPECT_EQ(report.residual_processes, c.residuals) << c.name;
    }
}

TEST(WriteEvictionProofJsonTest, WritesThePrettyForm) {
    // Sorted, the samples are 5, 1234, 2000, 3000 and 50000. That makes p50 2000 microseconds and
    // both p95 and p99 3000. Whole values keep one decimal, as in 2.0.
    EXPECT_EQ(app::write_eviction_proof_json(summarize_proof({1234, 5, 50000, 2000, 3000}, 0)),
              "{\n"
              "  \"runs\": 5,\n"
              "  \"min_ms\": 0.005,\n"
              "  \"p50_ms\": 2.0,\n"
              "  \"p95_ms\": 3.0,\n"
              "  \"p99_ms\": 3.0,\n"
              "  \"max_ms\": 50.0,\n"
              "  \"residual_processes\": 0,\n"
              "  \"sla_pass\": true\n"
              "}");
    // With six samples p50 is s[2], 70 ms, and p95 and p99 are both s[4], 90 ms. Either that p99
    // or the two residuals would be enough for the failed verdict.
    EXPECT_EQ(app::write_eviction_proof_json(summarize_proof({60125, 1, 70000, 80000, 90000, 100000}, 2)),
              "{\n"
              "  \"runs\": 6,\n"
              "  \"min_ms\": 0.001,\n"
              "  \"p50_ms\": 70.0,\n"
              "  \"p95_ms\": 90.0,\n"
              "  \"p99_ms\": 90.0,\n"
              "  \"max_ms\": 100.0,\n"
              "  \"residual_processes\": 2,\n"
              "  \"sla_pass\": false\n"
              "}");
}

TEST(ProofPingPathTest, FollowsSystemRoot) {
    // An unset root falls back to C:\Windows, while an empty one is taken as given. A root that
    // already ends in a backslash does not get a second one.
    const struct {
        std::optional<std::string> system_root;
        std::string path;
    } cases[] = {
        {std::nullopt, "C:\\Windows\\System32\\ping.exe"},
        {"", "System32\\ping.exe"},
        {"D:\\WINNT", "D:\\WINNT\\System32\\ping.exe"},
        {"C:\\", "C:\\System32\\ping.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(proof_ping_path(c.system_root), c.path) << c.path;
}

// ---- the run loop, with children that do what each case needs ----

struct Script {
    // The answers for one case. Each fake returns them unchanged on every call, so all runs of a
    // case behave alike.
    Status terminate;
    Result<std::optional<std::uint32_t>> wait;
    std::optional<std::uint32_t> active;
};

// Logs its calls, destruction included, and answers from the script. Both are held by reference,
// so the script and the event list must outlive the job.
class FakeJob final : public SandboxJob {
public:
    FakeJob(const Script& script, std::vector<std::string>& events) : script_(script), events_(events) {}
    ~FakeJob() override { events_.push_back("close job"); }
    Status terminate(std::uint32_t exit_code) override {
        events_.push_back("terminate " + std::to_string(exit_code));
        return script_.terminate;
    }
    std::optional<std::uint32_t> active_processes() override {
        events_.push_back("count");
        return script_.active;
    }

private:
    const Script& script_;
    std::vector<std::string>& events_;
};

// The process side of the same log. Because job and process write into one list, the order between
// their calls becomes visible.
class FakeProcess final : public SandboxProcess {
public:
    FakeProcess(const Script& script, std::vector<std::string>& events) : script_(script), events_(events) {}
    ~FakeProcess() override { events_.push_back("close process"); }
    Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) override {
        // Logged in milliseconds, so a limit of two seconds appears as "wait 2000".
        events_.push_back("wait " + std::to_string(limit.count()));
        return script_.wait;
    }

private:
    const Script& script_;
    std::vector<std::string>& events_;
};

const Status OK;
const Result<std::optional<std::uint32_t>> EXITED = std::optional<std::uint32_t>(EVICTION_EXIT_CODE);

TEST(RunEvictionProofTest, TimesEachRunAndCountsResiduals) {
    // Residuals count runs, not processes: three left over in each of five runs give 5, not 15. An
    // unknown count adds nothing.
    const struct {
        const char* name;
        std::optional<std::uint32_t> active;
        std::uint32_t residuals;
    } cases[] = {{"clean", 0, 0}, {"three left over", 3, 5}, {"count unknown", std::nullopt, 0}};
    for (const auto& c : cases) {
        const Script script{OK, EXITED, c.active};
        std::vector<std::string> events;
        const auto report = run_eviction_proof_with(1, [&]() -> Result<ProofChild> {
            events.push_back("start");
            return ProofChild{std::make_shared<FakeJob>(script, events),
                              std::make_unique<FakeProcess>(script, events)};
        });
        ASSERT_TRUE(report.ok()) << c.name << ": " << report.error();
        EXPECT_EQ(report->runs, 5u) << c.name;
        EXPECT_EQ(report->residual_processes, c.residuals) << c.name;
        // The wait has to come before the count, or a process that is still ending could be taken
        // for one left over.
        const std::vector<std::string> one_run = {"start", "terminate 1262832726", "wait 2000",
                                                  "count", "close process",        "close job"};
        std::vector<std::string> expected;
        for (int run = 0; run < 5; ++run) expected.insert(expected.end(), one_run.begin(), one_run.end());
        EXPECT_EQ(events, expected) << c.name;
    }
}

TEST(RunEvictionProofTest, AFailingStepEndsTheProofWithItsText) {
    // A successful result around an empty optional: the wait itself worked, but the child had not
    // exited when the time ran out.
    const Result<std::optional<std::uint32_t>> still_running = std::optional<std::uint32_t>();
    const struct {
        const char* name;
        Script script;
        int failing_start;  // the run whose start fails; -1 for none
        std::string error;
    } cases[] = {
        {"child outlives the wait", {OK, still_running, 0}, -1, "child did not exit within 2s"},
        {"wait fails",
         {OK, fail("The handle is invalid. (os error 6)"), 0},
         -1,
         "The handle is invalid. (os error 6)"},
        {"kill fails",
         {fail("Access is denied. (os error 5)"), EXITED, 0},
         -1,
         "Access is denied. (os error 5)"},
        {"third start fails", {OK, EXITED, 0}, 2, "The system cannot find the file specified. (os error 2)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> events;
        int starts = 0;
        const auto report = run_eviction_proof_with(20, [&]() -> Result<ProofChild> {
            // starts counts from 0, so a failing_start of 2 lets two runs finish and stops the
            // third before it has a child.
            if (starts++ == c.failing_start) return fail(c.error);
            return ProofChild{std::make_shared<FakeJob>(c.script, events),
                              std::make_unique<FakeProcess>(c.script, events)};
        });
        ASSERT_FALSE(report.ok()) << c.name;
        EXPECT_EQ(report.error(), c.error) << c.name;
        // The child of the failing run is closed too, process first.
        ASSERT_GE(events.size(), 2u) << c.name;
        // When the third start fails, these two events come from the second run's child.
        EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
                  (std::vector<std::string>{"close process", "close job"}))
            << c.name;
    }
}

// Uses real children and a real job. The verdict sla_pass is not checked, because it depends on
// how fast the machine is at that moment.
TEST(RunEvictionProofTest, RealChildrenAreKilledWithoutResiduals) {
    const auto report = run_eviction_proof(5);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(report->runs, 5u);
    EXPECT_EQ(report->residual_processes, 0u);
}

}  // namespace
}  // namespace tarnevo::host
