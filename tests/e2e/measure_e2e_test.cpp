// The real client program measuring its desk through the local API: the
// eviction proof on demand, and the first-run benchmark against the fake
// service with the tests' stand-in nvidia-smi, watched in /local/state while
// it runs and read back from config.json after a restart. Under Wine the
// proof runs real Job Objects and the stand-in is found through the Windows
// PATH.

#include "engine/measure.hpp"
#include "host/env.hpp"
#include "host/paths.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "state/config.hpp"
#include "support/client_under_test.hpp"
#include "support/fake_service.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace tarnevo {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto MEASURE_PATIENCE = 60s;  // a client starting under Wine takes seconds

const std::vector<std::string> BENCHMARK_STAGE_TEXTS = {
    "Probing tarnevo.studio latency\u2026",
    "Detecting GPUs, VRAM & Blender Cycles\u2026",
    "Measuring 20\u00d7 Windows JobObject eviction (<50 ms SLA)\u2026",
};
const std::string& DETECTING_STAGE_TEXT = BENCHMARK_STAGE_TEXTS[1];

// The reply's JSON tree; null (and a test failure) when it is none.
json::Value reply_tree(const test::HttpReply& reply) {
    auto parsed = json::parse(reply.body());
    if (!parsed) {
        ADD_FAILURE() << "not JSON: " << reply.body();
        return json::Value();
    }
    return std::move(parsed.value());
}

// The member at `path` of a tree, null when any step is missing.
const json::Value& member_at(const json::Value& tree, std::initializer_list<std::string_view> path) {
    static const json::Value none;
    const json::Value* node = &tree;
    for (const std::string_view key : path) {
        node = node->is_object() ? node->find(key) : nullptr;
        if (node == nullptr) return none;
    }
    return *node;
}

std::string compact_text(const json::Value& value) {
    return json::write_compact(value);
}

json::Value state_tree(test::ClientUnderTest& client) {
    return reply_tree(client.call(http::verb::get, "/local/state"));
}

// The log entries whose message starts with `prefix`.
std::vector<json::Value> log_entries_starting(const json::Value& state, std::string_view prefix) {
    std::vector<json::Value> found;
    const json::Value& logs = member_at(state, {"logs"});
    if (!logs.is_array()) return found;
    for (const json::Value& entry : logs.as_array()) {
        const json::Value& msg = member_at(entry, {"msg"});
        if (msg.is_string() && msg.as_string().starts_with(prefix)) found.push_back(entry);
    }
    return found;
}

// Puts the stand-in under nvidia-smi's name into `folder` and that folder
// first on the client's PATH. On Linux the client searches PATH alone. On
// Windows the program's own folder, the working folder and the system folders
// come before PATH: none holds an nvidia-smi under Wine, but on a Windows
// machine with an NVIDIA driver System32's would answer (and the GPU name
// checks below would say so).
void give_stand_in_nvidia_smi(test::ClientUnderTest& client, const fs::path& folder) {
#ifdef _WIN32
    const char* name = "nvidia-smi.exe";
    const char separator = ';';
#else
    const char* name = "nvidia-smi";
    const char separator = ':';
#endif
    fs::copy_file(host::current_exe_path()->parent_path() / TARNEVO_STAND_IN_NVIDIA_SMI_NAME, folder / name);
    const auto path = host::get_env("PATH");
    client.set_env("PATH", host::path_to_utf8(folder) + (path ? separator + *path : std::string()));
}

TEST(MeasureEndToEnd, TheProofAnswersWithTheStatesLastProofAndLogsItsSummary) {
    test::ClientUnderTest client;
    ASSERT_TRUE(client.start());

    auto reply = client.call(http::verb::post, "/local/proof");
    ASSERT_EQ(reply.result(), http::status::ok) << reply.body();
    const json::Value body = reply_tree(reply);
    EXPECT_EQ(compact_text(member_at(body, {"ok"})), "true");
    const json::Value& proof = member_at(body, {"proof"});
    EXPECT_EQ(compact_text(proof), compact_text(member_at(body, {"state", "last_proof"})));
    auto report = json::read_record<EvictionProofReport>(proof);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->runs, 20u);
    EXPECT_EQ(report->residual_processes, 0u);

    // The figures are the proof's own, to two decimals; the verdict depends
    // on how busy the machine is, so either is taken when the level says the same.
    const auto entries = log_entries_starting(member_at(body, {"state"}), "Eviction proof");
    ASSERT_EQ(entries.size(), 1u) << compact_text(member_at(body, {"state", "logs"}));
    const std::string msg = member_at(entries[0], {"msg"}).as_string();
    const std::regex line(
        "Eviction proof \\(20 runs\\): p50=([0-9]+\\.[0-9]{2}) ms \u00b7 p99=([0-9]+\\.[0-9]{2}) ms \u00b7 "
        "max=([0-9]+\\.[0-9]{2}) ms \u00b7 residuals=0 \\((SLA PASS <= 50 ms|SLA FAIL)\\)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(msg, parts, line)) << msg;
    EXPECT_NEAR(std::stod(parts[1]), report->p50_ms, 0.0051) << msg;
    EXPECT_NEAR(std::stod(parts[2]), report->p99_ms, 0.0051) << msg;
    EXPECT_NEAR(std::stod(parts[3]), report->max_ms, 0.0051) << msg;
    EXPECT_EQ(parts[4] == "SLA PASS <= 50 ms", report->sla_pass) << msg;
    EXPECT_EQ(compact_text(member_at(entries[0], {"level"})), report->sla_pass ? R"("ok")" : R"("warn")")
        << msg;
    EXPECT_EQ(client.quit(), 0);
}

TEST(MeasureEndToEnd, TheBenchmarkShowsItsStagesRunsOnceAtATimeAndItsReportOutlivesARestart) {
    test::FakeService service;
    test::TempDir own;
    test::ClientUnderTest client;
    give_stand_in_nvidia_smi(client, own.folder("bin"));
    // While this file exists the stand-in holds the benchmark at its GPU step.
    const fs::path hold = own.path() / "hold";
    client.set_env("STAND_IN_NVIDIA_SMI_HOLD", host::path_to_utf8(hold));
    ClientConfig config = default_config("DESK", "");
    config.api_url = service.base_url();
    fs::create_directories(client.data_folder());
    std::ofstream(client.data_folder() / "config.json", std::ios::binary) << render_config(config).value();
    ASSERT_TRUE(client.start());

    std::ofstream(hold) << "held";
    auto first =
        std::async(std::launch::async, [&] { return client.call(http::verb::post, "/local/benchmark"); });
    // Whatever ends the test, the stand-in is let go before the call is waited for.
    struct Release {
        fs::path file;
        ~Release() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } release{hold};

    // Every stage text shown while the benchmark runs, in the order shown.
    std::vector<std::string> stages;
    auto watch = [&](const json::Value& state) {
        if (compact_text(member_at(state, {"bench_running"})) != "true") return false;
        const json::Value& stage = member_at(state, {"bench_stage"});
        const std::string text = stage.is_string() ? stage.as_string() : compact_text(stage);
        if (stages.empty() || stages.back() != text) stages.push_back(text);
        return true;
    };
    json::Value held;
    ASSERT_TRUE(test::wait_until(
        [&] {
            held = state_tree(client);
            return watch(held) && stages.back() == DETECTING_STAGE_TEXT;
        },
        MEASURE_PATIENCE))
        << compact_text(held);

    auto second = client.call(http::verb::post, "/local/benchmark");
    EXPECT_EQ(second.result(), http::status::bad_request);
    EXPECT_EQ(second.body(), R"({"error":"Benchmark already running"})");
    // The refusal is answered after anything it would log.
    const json::Value after_refusal = state_tree(client);
    EXPECT_EQ(compact_text(member_at(after_refusal, {"logs"})), compact_text(member_at(held, {"logs"})));
    EXPECT_EQ(compact_text(member_at(after_refusal, {"bench_stage"})),
              compact_text(json::Value(DETECTING_STAGE_TEXT)));

    fs::remove(hold);
    ASSERT_TRUE(test::wait_until([&] { return !watch(state_tree(client)); }, MEASURE_PATIENCE));
    auto reply = first.get();
    ASSERT_EQ(reply.result(), http::status::ok) << reply.body();

    // The texts shown were the benchmark's stages, in their order.
    std::size_t next = 0;
    for (const std::string& stage : stages) {
        const auto found =
            std::find(BENCHMARK_STAGE_TEXTS.begin() + next, BENCHMARK_STAGE_TEXTS.end(), stage);
        EXPECT_NE(found, BENCHMARK_STAGE_TEXTS.end()) << stage << " out of place";
        if (found != BENCHMARK_STAGE_TEXTS.end()) next = found - BENCHMARK_STAGE_TEXTS.begin();
    }

    const json::Value body = reply_tree(reply);
    auto report = json::read_record<BenchmarkReport>(member_at(body, {"benchmark"}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->gpu_name, "Stand-in GPU");
    EXPECT_EQ(report->gpu_count, 1u);
    EXPECT_EQ(report->vram_total_mb, 24576u);
    EXPECT_EQ(report->est_monthly_usd, 115u);
    EXPECT_NE(report->latency_ms, 999u) << "the fake service was not reached";
    EXPECT_EQ(report->evict_residuals, 0u);
    EXPECT_EQ(report->score, engine::benchmark_score(report->vram_total_mb, report->blender_ready,
                                                     report->sla_pass, report->latency_ms));
    const json::Value& state = member_at(body, {"state"});
    EXPECT_EQ(compact_text(member_at(state, {"bench_running"})), "false");
    EXPECT_EQ(compact_text(member_at(state, {"bench_stage"})),
              compact_text(json::Value("Verified \u00b7 Score " + std::to_string(report->score) + "/100")));
    EXPECT_EQ(compact_text(member_at(state, {"benchmark"})), compact_text(member_at(body, {"benchmark"})));

    EXPECT_EQ(client.quit(), 0);
    const auto saved = read_config_file(client.data_folder() / "config.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->benchmark, report.value());
    ASSERT_TRUE(client.start());
    EXPECT_EQ(compact_text(member_at(state_tree(client), {"benchmark"})),
              compact_text(member_at(body, {"benchmark"})));
    EXPECT_EQ(client.quit(), 0);
}

}  // namespace
}  // namespace tarnevo
