/*
 * Pins the exact JSON text of the state records and what a benchmark accepts when it is read back.
 * A record reaches text by two paths: directly, with members in the record's own order, or through
 * a value tree, with members sorted by key. The expected strings are compared whole, so a renamed,
 * reordered or retyped member fails here. The same sample benchmark runs through the compact,
 * pretty and reading tests, which ties the three together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/records.hpp"
#include "json/record.hpp"
#include "state/records.hpp"

namespace tarnevo {
namespace {

using json::to_compact;
using json::to_pretty;
using json::to_value;
using json::write_compact;

// Leaves blender_version unset, so the compact form must print it as null rather than drop the
// key; tests that need a version set it on their own copy. The 12.0 shows that a whole
// floating-point number keeps its ".0" in the output.
BenchmarkReport sample_benchmark() {
    BenchmarkReport b;
    b.completed_at = 1700000000;
    b.latency_ms = 42;
    b.gpu_name = "RTX 4070";
    b.gpu_count = 1;
    b.vram_total_mb = 12282;
    b.blender_ready = false;
    b.evict_p50_ms = 12.0;
    b.evict_p99_ms = 48.125;
    b.evict_residuals = 0;
    b.sla_pass = true;
    b.score = 87;
    b.est_monthly_usd = 140;
    return b;
}

// Filled by position: runs, then min, p50, p95, p99 and max, then residual processes and the
// verdict. The six times all differ, so two swapped members would show up in the text.
EvictionProofReport sample_proof() {
    return EvictionProofReport{20, 12.0, 13.5, 20.25, 48.125, 49.0, 0, true};
}

// The shape of a configuration file that nests a benchmark at depth 1.
struct ConfigFile {
    std::string api_url;
    std::uint64_t idle_threshold_secs = 0;
    std::optional<BenchmarkReport> benchmark;

    static constexpr std::string_view json_name = "ConfigFile";
    // Self is deduced, so the same list serves a const record being written and a mutable one
    // being filled. The order of the v calls is the member order of the direct text.
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("idle_threshold_secs", self.idle_threshold_secs);
        v("benchmark", self.benchmark);
    }
};

// The two forms differ in more than key order. A 32-bit float prints in its shortest form
// directly, 87.3, but is widened to a double in the tree and comes out as 87.30000305175781. A
// value that a float holds exactly, such as 200.5, reads the same in both.
TEST(Records, DirectAndValueTreeFormsDiffer) {
    // The NaN lands in power_limit_w. JSON has no NaN, so both forms must write null there.
    GpuTelemetry gpu{0, "NVIDIA GeForce RTX 4070", 37, 2048, 12282, 61, 87.3f, std::nanf(""), 2475, 40, true};
    // The four nullopt values are the ue5 and ai members, which stay in the text as null. The
    // empty braces are sim_solvers, which is written as [] and not as null.
    HardwareInfo hardware{"DESK-07",    "RTX 4070",   12282,        "/usr/bin/blender",
                          "4.1.1",      std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, {},           {"blender"}};
    const struct {
        const char* name;
        std::string direct;
        std::string tree;
        const char* expected_direct;
        const char* expected_tree;
    } cases[] = {
        {"proof", to_compact(sample_proof()), write_compact(to_value(sample_proof())),
         R"({"runs":20,"min_ms":12.0,"p50_ms":13.5,"p95_ms":20.25,"p99_ms":48.125,"max_ms":49.0,"residual_processes":0,"sla_pass":true})",
         R"({"max_ms":49.0,"min_ms":12.0,"p50_ms":13.5,"p95_ms":20.25,"p99_ms":48.125,"residual_processes":0,"runs":20,"sla_pass":true})"},
        {"log entry", to_compact(LogEntry{1700000000, "warn", "line one\nsaid \"hi\""}),
         write_compact(to_value(LogEntry{1700000000, "warn", "line one\nsaid \"hi\""})),
         R"({"ts":1700000000,"level":"warn","msg":"line one\nsaid \"hi\""})",
         R"({"level":"warn","msg":"line one\nsaid \"hi\"","ts":1700000000})"},
        {"gpu row", to_compact(gpu), write_compact(to_value(gpu)),
         R"({"index":0,"name":"NVIDIA GeForce RTX 4070","util_pct":37,"vram_used_mb":2048,"vram_total_mb":12282,)"
         R"("temp_c":61,"power_w":87.3,"power_limit_w":null,"clock_mhz":2475,"fan_pct":40,"live_nvml":true})",
         R"({"clock_mhz":2475,"fan_pct":40,"index":0,"live_nvml":true,"name":"NVIDIA GeForce RTX 4070",)"
         R"("power_limit_w":null,"power_w":87.30000305175781,"temp_c":61,"util_pct":37,"vram_total_mb":12282,)"
         R"("vram_used_mb":2048})"},
        {"telemetry point", to_compact(TelemetryPoint{5, 99, 70, 200.5f}),
         write_compact(to_value(TelemetryPoint{5, 99, 70, 200.5f})),
         R"({"ts":5,"util_pct":99,"temp_c":70,"power_w":200.5})",
         R"({"power_w":200.5,"temp_c":70,"ts":5,"util_pct":99})"},
        {"hardware", to_compact(hardware), write_compact(to_value(hardware)),
         R"({"hostname":"DESK-07","gpu_name":"RTX 4070","vram_mb":12282,"blender_path":"/usr/bin/blender",)"
         R"("blender_version":"4.1.1","ue5_path":null,"ue5_version":null,"ai_path":null,"ai_runtime":null,)"
         R"("sim_solvers":[],"detected_engines":["blender"]})",
         R"({"ai_path":null,"ai_runtime":null,"blender_path":"/usr/bin/blender","blender_version":"4.1.1",)"
         R"("detected_engines":["blender"],"gpu_name":"RTX 4070","hostname":"DESK-07","sim_solvers":[],)"
         R"("ue5_path":null,"ue5_version":null,"vram_mb":12282})"},
        {"benchmark without blender", to_compact(sample_benchmark()),
         write_compact(to_value(sample_benchmark())),
         R"({"completed_at":1700000000,"latency_ms":42,"gpu_name":"RTX 4070","gpu_count":1,"vram_total_mb":12282,)"
         R"("blender_ready":false,"blender_version":null,"evict_p50_ms":12.0,"evict_p99_ms":48.125,)"
         R"("evict_residuals":0,"sla_pass":true,"score":87,"est_monthly_usd":140})",
         R"({"blender_ready":false,"blender_version":null,"completed_at":1700000000,"est_monthly_usd":140,)"
         R"("evict_p50_ms":12.0,"evict_p99_ms":48.125,"evict_residuals":0,"gpu_count":1,"gpu_name":"RTX 4070",)"
         R"("latency_ms":42,"score":87,"sla_pass":true,"vram_total_mb":12282})"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the rows share the same two checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.direct, c.expected_direct);
        EXPECT_EQ(c.tree, c.expected_tree);
    }
}

// Indentation is two spaces per level, so the members of a benchmark inside the configuration sit
// at four and its closing brace at two. An absent benchmark stays as a null member.
TEST(Records, PrettyFormsIndentByNesting) {
    ConfigFile without{"https://tarnevo.studio", 180, std::nullopt};
    // Copied before the benchmark is added, so the two texts differ in that member alone.
    ConfigFile with = without;
    with.benchmark = sample_benchmark();
    with.benchmark->blender_version = "4.1.1";
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"proof", to_pretty(sample_proof()),
         "{\n"
         "  \"runs\": 20,\n"
         "  \"min_ms\": 12.0,\n"
         "  \"p50_ms\": 13.5,\n"
         "  \"p95_ms\": 20.25,\n"
         "  \"p99_ms\": 48.125,\n"
         "  \"max_ms\": 49.0,\n"
         "  \"residual_processes\": 0,\n"
         "  \"sla_pass\": true\n"
         "}"},
        {"absent benchmark", to_pretty(without),
         "{\n"
         "  \"api_url\": \"https://tarnevo.studio\",\n"
         "  \"idle_threshold_secs\": 180,\n"
         "  \"benchmark\": null\n"
         "}"},
        {"nested benchmark", to_pretty(with),
         "{\n"
         "  \"api_url\": \"https://tarnevo.studio\",\n"
         "  \"idle_threshold_secs\": 180,\n"
         "  \"benchmark\": {\n"
         "    \"completed_at\": 1700000000,\n"
         "    \"latency_ms\": 42,\n"
         "    \"gpu_name\": \"RTX 4070\",\n"
         "    \"gpu_count\": 1,\n"
         "    \"vram_total_mb\": 12282,\n"
         "    \"blender_ready\": false,\n"
         "    \"blender_version\": \"4.1.1\",\n"
         "    \"evict_p50_ms\": 12.0,\n"
         "    \"evict_p99_ms\": 48.125,\n"
         "    \"evict_residuals\": 0,\n"
         "    \"sla_pass\": true,\n"
         "    \"score\": 87,\n"
         "    \"est_monthly_usd\": 140\n"
         "  }\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

// Accepts an object in either key order, with or without whitespace, and also a bare array that
// gives the 13 members by position. The version counts as absent both when its key is missing and
// when it is null. Refusals are checked down to the message and column.
TEST(Records, BenchmarkReadsBackFromItsForms) {
    BenchmarkReport with_version = sample_benchmark();
    with_version.blender_version = "3.4.1";
    const std::string without_version = to_compact(sample_benchmark());
    enum class Outcome { with_version, without_version, refused };
    const struct {
        // The refused rows each isolate one rule. An array of 12 is one element short; an empty
        // object reports the first member it lacks; 4294967296 is 2^32, one more than a u32 holds.
        // That last text also lacks later members, but the range error comes first, and column 79
        // is where the number's first digit stands.
        std::string text;
        Outcome outcome;
        // Compared only for refused rows; the others leave it empty.
        const char* reason = "";
    } cases[] = {
        {to_pretty(with_version), Outcome::with_version},
        {to_compact(with_version), Outcome::with_version},
        {write_compact(to_value(with_version)), Outcome::with_version},
        {R"([1700000000,42,"RTX 4070",1,12282,false,"3.4.1",12,48.125,0,true,87,140])",
         Outcome::with_version},
        {R"({"completed_at":1700000000,"latency_ms":42,"gpu_name":"RTX 4070","gpu_count":1,"vram_total_mb":12282,)"
         R"("blender_ready":false,"evict_p50_ms":12,"evict_p99_ms":48.125,"evict_residuals":0,"sla_pass":true,)"
         R"("score":87,"est_monthly_usd":140})",
         Outcome::without_version},
        {R"([1700000000,42,"RTX 4070",1,12282,false,null,12,48.125,0,true,87,140])",
         Outcome::without_version},
        {R"([1700000000,42,"RTX 4070",1,12282,false,null,12,48.125,0,true,87])", Outcome::refused,
         "invalid length 12, expected struct BenchmarkReport with 13 elements at line 1 column 1"},
        {"{}", Outcome::refused, "missing field `completed_at` at line 1 column 1"},
        {R"({"completed_at":1,"latency_ms":2,"gpu_name":"g","gpu_count":3,"vram_total_mb":4294967296})",
         Outcome::refused, "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json::ReadResult<BenchmarkReport> read = json::decode_record<BenchmarkReport>(c.text);
        if (c.outcome == Outcome::refused) {
            // ASSERT rather than EXPECT, so error() is not asked of a read that succeeded; the
            // success branch guards value() the same way.
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().kind, json::ParseError::Kind::content);
            EXPECT_EQ(read.error().reason, c.reason);
        } else {
            ASSERT_TRUE(read.ok()) << read.error().reason;
            // Compares the records through their compact text, which covers all members at once.
            // An input of 12 for evict_p50_ms must therefore come back as 12.0.
            EXPECT_EQ(to_compact(read.value()),
                      c.outcome == Outcome::with_version ? to_compact(with_version) : without_version);
        }
    }
}

}  // namespace
}  // namespace tarnevo
