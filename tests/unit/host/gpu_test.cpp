/*
 * Checks how GPU figures are taken from nvidia-smi and when a fall-back row replaces them. The
 * tests go from the bottom up: reading and rounding numbers, parsing whole lines, then sampling
 * with fake children and a ProgramLookup whose search is a lambda. The lookup keeps its answer for
 * a minute, whether the tool was found or not, and a sample starts a child only if the lookup
 * gives a place. Times are passed in as arguments, so the tests cross that minute without waiting.
 */
#include "host/gpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "probe_fakes.hpp"

namespace tarnevo::host {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

TEST(ReadF32Test, AcceptsWhatAStandardFloatReaderAccepts) {
    // Text has to be a number from its first to its last character: a leading blank, a decimal
    // comma or a unit makes it unreadable. A number out of range is still accepted. 1e50 lies
    // beyond the largest float, about 3.4e38, and becomes infinity, while 1e-50 becomes zero.
    const struct {
        std::string text;
        std::optional<float> value;
    } cases[] = {
        {"37", 37.0f},
        {"+1.5", 1.5f},
        {"-0.25", -0.25f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"1e3", 1000.0f},
        {"1E-2", 0.01f},
        {"+2.5e+1", 25.0f},
        {"inf", INF},
        {"-Infinity", -INF},
        {"1e50", INF},
        {"-1e50", -INF},
        {"1e-50", 0.0f},
        {"000.0001e+4", 1.0f},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1e", std::nullopt},
        {".", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"1 000", std::nullopt},
        {"[N/A]", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"e5", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_f32(c.text), c.value) << c.text;
    // NaN is not equal to itself, so these texts would fail the EXPECT_EQ of the table above and
    // need isnan.
    for (const std::string text : {"nan", "NaN", "+nan", "-NAN"}) {
        const auto value = read_f32(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_TRUE(std::isnan(*value)) << text;
    }
}

TEST(WholeNumberTest, RoundsHalvesAwayFromZeroAndSaturates) {
    // Negative numbers and NaN give 0, and numbers too large give the highest 32-bit value,
    // because C++ leaves a direct conversion of such floats undefined. 4294967040 is the largest
    // float below 2 to the power of 32 and must come through unchanged.
    const struct {
        float in;
        std::uint32_t out;
    } cases[] = {
        {0.0f, 0},          {0.49f, 0},           {0.5f, 1},
        {2.5f, 3},          {99.5f, 100},         {100.4f, 100},
        {-3.0f, 0},         {-0.5f, 0},           {std::nanf(""), 0},
        {INF, 4294967295u}, {1e20f, 4294967295u}, {4294967040.0f, 4294967040u},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_number(c.in), c.out) << c.in;
}

TEST(TenthsTest, RoundsToOneDecimalWithoutClamping) {
    // 87.25 is exact in binary, so ten times it is 872.5, and the half goes away from zero to
    // 87.3. 450 and the infinities show that there is no upper limit.
    const struct {
        float in;
        float out;
    } cases[] = {
        {87.34f, 87.3f}, {87.25f, 87.3f}, {450.0f, 450.0f}, {-12.34f, -12.3f},
        {0.04f, 0.0f},   {INF, INF},      {-INF, -INF},
    };
    for (const auto& c : cases) EXPECT_EQ(tenths(c.in), c.out) << c.in;
    EXPECT_TRUE(std::isnan(tenths(std::nanf(""))));
}

// The expected values in the order of the queried columns, so a case reads like the line it is
// parsed from.
struct Row {
    std::uint32_t index;
    std::string name;
    std::uint32_t util, used, total, temp;
    float power, limit;
    std::uint32_t clock, fan;
};

void expect_row(const GpuTelemetry& actual, const Row& expected, const std::string& context) {
    EXPECT_EQ(actual.index, expected.index) << context;
    EXPECT_EQ(actual.name, expected.name) << context;
    EXPECT_EQ(actual.util_pct, expected.util) << context;
    EXPECT_EQ(actual.vram_used_mb, expected.used) << context;
    EXPECT_EQ(actual.vram_total_mb, expected.total) << context;
    EXPECT_EQ(actual.temp_c, expected.temp) << context;
    EXPECT_EQ(actual.power_w, expected.power) << context;
    EXPECT_EQ(actual.power_limit_w, expected.limit) << context;
    EXPECT_EQ(actual.clock_mhz, expected.clock) << context;
    EXPECT_EQ(actual.fan_pct, expected.fan) << context;
    // Any row that comes out of the parser counts as live, however many of its fields were
    // unreadable.
    EXPECT_TRUE(actual.live_nvml) << context;
}

TEST(ParseGpuTelemetryTest, ReadsEachColumnByItsRule) {
    // In the third case 99.5 rounds to 100, -3 becomes 0, a total of 512 is raised to 1024 and a
    // fan speed of 101 is cut to 100. A number that cannot be read gives 0, except for the total
    // memory, which gives its floor of 1024.
    const struct {
        std::string line;
        Row row;
    } cases[] = {
        {"0, NVIDIA GeForce RTX 4090, 37, 1532, 24564, 45, 87.34, 450.00, 2520, 30",
         {0, "NVIDIA GeForce RTX 4090", 37, 1532, 24564, 45, 87.3f, 450.0f, 2520, 30}},
        {"1, RTX A4000, 100.4, 0, 16376, 2.5, 87.25, 140.00, 1560, [N/A]",
         {1, "RTX A4000", 100, 0, 16376, 3, 87.3f, 140.0f, 1560, 0}},
        {"2, T4, 99.5, -3, 512, 40, [N/A], [Not Supported], 585, 101",
         {2, "T4", 100, 0, 1024, 40, 0.0f, 0.0f, 585, 100}},
        {"+3 ,  spaced name\t, 1e1, 1024, [N/A], , -1.26, 70, 1e12, 0.5\r",
         {3, "spaced name", 10, 1024, 1024, 0, -1.3f, 70.0f, 4294967295u, 1}},
        {"x, , , , 1024, , , , , ", {0, "", 0, 0, 1024, 0, 0.0f, 0.0f, 0, 0}},
        {"4, eleven pieces, 1, 2, 1025, 4, 5, 6, 7, 8, extra",
         {4, "eleven pieces", 1, 2, 1025, 4, 5.0f, 6.0f, 7, 8}},
    };
    for (const auto& c : cases) {
        const auto rows = parse_gpu_telemetry(c.line);
        // An index of x or blank fields do not cost the row; it takes ten fields to be kept, and
        // an eleventh is ignored.
        ASSERT_EQ(rows.size(), 1u) << c.line;
        expect_row(rows[0], c.row, c.line);
    }
}

TEST(ParseGpuTelemetryTest, KeepsUsableLinesInOrder) {
    // A line with nine fields is dropped and parsing goes on, so one bad line does not cost the
    // others. Blank lines, carriage returns and a missing last line feed do no harm.
    const struct {
        std::string output;
        std::vector<std::string> names;
    } cases[] = {
        {"0, A, 1, 2, 3000, 4, 5, 6, 7, 8\n1, B, 1, 2, 3000, 4, 5, 6, 7, 8\n", {"A", "B"}},
        {"0, A, 1, 2, 3000, 4, 5, 6, 7, 8\r\n\r\n1, B, 1, 2, 3000, 4, 5, 6, 7, 8\r\n", {"A", "B"}},
        {"0, nine, 1, 2, 3, 4, 5, 6, 7\n1, B, 1, 2, 3000, 4, 5, 6, 7, 8", {"B"}},
        {"No devices were found\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& row : parse_gpu_telemetry(c.output)) names.push_back(row.name);
        EXPECT_EQ(names, c.names) << c.output;
    }
}

TEST(FallbackGpuRowTest, FloorsMemoryAndMarksTheRowAsNotLive) {
    const struct {
        std::uint32_t vram;
        std::uint32_t total;
    } cases[] = {{8192, 8192}, {0, 1024}, {1024, 1024}, {1025, 1025}};
    for (const auto& c : cases) {
        const auto row = fallback_gpu_row("RTX 4090", c.vram);
        EXPECT_EQ(row.name, "RTX 4090");
        EXPECT_EQ(row.vram_total_mb, c.total) << c.vram;
        EXPECT_EQ(row.power_limit_w, 350.0f);
        // The terms are unsigned and small, so none can cancel another: a sum of 0 means that each
        // of the six is 0.
        EXPECT_EQ(row.util_pct + row.vram_used_mb + row.temp_c + row.clock_mhz + row.fan_pct + row.index, 0u);
        EXPECT_EQ(row.power_w, 0.0f);
        EXPECT_FALSE(row.live_nvml);
    }
}

// A lookup that finds every program under its own name.
ProgramLookup found_as_named() {
    return ProgramLookup("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE, [](const std::string& p) { return p; });
}

TEST(GpuTelemetryTest, FallsBackUnlessNvidiaSmiSucceedsWithRows) {
    const std::string two_rows = "0, A, 1, 2, 3000, 4, 5, 6, 7, 8\n1, B, 1, 2, 3000, 4, 5, 6, 7, 8\n";
    // Rows count only if the tool starts, exits with 0 and prints at least one usable line. Exit
    // code 9 discards two lines that would parse well.
    const struct {
        const char* what;
        std::optional<CapturedRun> smi;
        std::vector<std::string> names;
        bool live;
    } cases[] = {
        {"does not start", std::nullopt, {"Probe GPU"}, false},
        {"exit 9 with rows", test::exited(9, two_rows), {"Probe GPU"}, false},
        {"no usable row", test::exited(0, "garbage\n"), {"Probe GPU"}, false},
        {"rows", test::exited(0, two_rows), {"A", "B"}, true},
    };
    for (const auto& c : cases) {
        test::FakeChildren children;
        children.answers = {{"nvidia-smi", c.smi}};
        auto lookup = found_as_named();
        const auto rows = gpu_telemetry_with(children.runner(), lookup, "Probe GPU", 8192);
        std::vector<std::string> names;
        for (const auto& row : rows) {
            names.push_back(row.name);
            EXPECT_EQ(row.live_nvml, c.live) << c.what;
        }
        EXPECT_EQ(names, c.names) << c.what;
        // One start per sample, even when it fails: the fall-back comes without a second try.
        ASSERT_EQ(children.started.size(), 1u);
        // The parser goes by position, so these columns must keep the order in which it reads
        // them. The format options matter too: a header would be one more line to parse, and a
        // unit after a number would make it unreadable.
        EXPECT_EQ(
            children.started[0],
            "nvidia-smi --query-gpu=index,name,utilization.gpu,memory.used,memory.total,temperature.gpu,"
            "power.draw,power.limit,clocks.current.graphics,fan.speed --format=csv,noheader,nounits");
    }
}

TEST(GpuTelemetryTest, ANvidiaSmiThatIsNotFoundGivesTheFallbackWithoutAStart) {
    test::FakeChildren children;
    // The prepared answer would give a live row named A, so a start by mistake would show in the
    // name as well as in the list of starts.
    children.answers = {{"nvidia-smi", test::exited(0, "0, A, 1, 2, 3000, 4, 5, 6, 7, 8\n")}};
    ProgramLookup nowhere("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE,
                          [](const std::string&) { return std::nullopt; });
    const auto rows = gpu_telemetry_with(children.runner(), nowhere, "Probe GPU", 512);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Probe GPU");
    EXPECT_EQ(rows[0].vram_total_mb, 1024u);
    EXPECT_FALSE(rows[0].live_nvml);
    EXPECT_TRUE(children.started.empty());
}

TEST(GpuTelemetryTest, TheSampleNeedsNoBlockingOnlyWhileAFreshLookupKnowsTheToolIsMissing) {
    std::optional<std::string> place;
    const auto t0 = ProgramLookup::Clock::time_point{} + std::chrono::hours(1);
    // A missing result holds for less than a minute: at 59 s it still counts, at 60 s it no longer
    // does. Before the first search nothing is known, and a tool that was found is not missing.
    const struct {
        const char* what;
        std::optional<std::chrono::seconds> searched_at;  // none: no search yet
        std::optional<std::string> installed;
        std::chrono::seconds now;
        bool known_missing;
    } cases[] = {
        {"never searched", std::nullopt, std::nullopt, std::chrono::seconds(0), false},
        {"missing, searched just now", std::chrono::seconds(0), std::nullopt, std::chrono::seconds(0), true},
        {"missing, searched 59 s ago", std::chrono::seconds(0), std::nullopt, std::chrono::seconds(59), true},
        {"missing, the search is a minute old", std::chrono::seconds(0), std::nullopt,
         std::chrono::seconds(60), false},
        {"found", std::chrono::seconds(0), "/opt/nvidia/nvidia-smi", std::chrono::seconds(1), false},
    };
    for (const auto& c : cases) {
        ProgramLookup lookup("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE, [&](const std::string&) { return place; });
        // The search reads place when it runs, not when the lookup is built, so setting it here is
        // early enough.
        place = c.installed;
        // Only find runs the search. Without this call known_missing has no result to go by and
        // must say false.
        if (c.searched_at) (void)lookup.find(t0 + *c.searched_at);
        EXPECT_EQ(lookup.known_missing(t0 + c.now), c.known_missing) << c.what;
    }

    // While it knows, the sample is the fall-back row; otherwise it is left
    // to the blocking sample.
    ProgramLookup nowhere("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE,
                          [](const std::string&) { return std::nullopt; });
    // No search has been made yet, so there is no answer that avoids blocking; the find below
    // changes that.
    EXPECT_FALSE(gpu_telemetry_without_blocking_with(nowhere, "Probe GPU", 512).has_value());
    (void)nowhere.find();
    // The miss is just moments old, so the row comes back at once, with its memory raised from 512
    // to 1024.
    const auto rows = gpu_telemetry_without_blocking_with(nowhere, "Probe GPU", 512);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].name, "Probe GPU");
    EXPECT_EQ((*rows)[0].vram_total_mb, 1024u);
    EXPECT_FALSE((*rows)[0].live_nvml);
    auto found = found_as_named();
    (void)found.find();
    EXPECT_FALSE(gpu_telemetry_without_blocking_with(found, "Probe GPU", 512).has_value());
}

TEST(GpuTelemetryTest, SamplesStartWhereTheLookupFoundTheToolAndSearchOnceAMinute) {
    std::vector<std::string> searched;
    std::optional<std::string> place;  // nothing installed yet
    ProgramLookup lookup("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE, [&](const std::string& program) {
        searched.push_back(program);
        return place;
    });
    const auto t0 = ProgramLookup::Clock::time_point{} + std::chrono::hours(1);
    // searches is the total so far. The search at 60 s finds the tool and starts a new minute, so
    // at 100 s its path is still returned although the tool is gone. At 120 s that answer is a
    // minute old, and the third search finds nothing.
    const struct {
        std::chrono::seconds at;
        std::optional<std::string> installed;
        std::optional<std::string> found;
        std::size_t searches;
    } steps[] = {
        {std::chrono::seconds(0), std::nullopt, std::nullopt, 1},
        // Installed meanwhile: seen once the minute is over, not before.
        {std::chrono::seconds(30), "/opt/nvidia/nvidia-smi", std::nullopt, 1},
        {std::chrono::seconds(59), "/opt/nvidia/nvidia-smi", std::nullopt, 1},
        {std::chrono::seconds(60), "/opt/nvidia/nvidia-smi", "/opt/nvidia/nvidia-smi", 2},
        {std::chrono::seconds(100), std::nullopt, "/opt/nvidia/nvidia-smi", 2},
        {std::chrono::seconds(120), std::nullopt, std::nullopt, 3},
    };
    for (const auto& step : steps) {
        place = step.installed;
        EXPECT_EQ(lookup.find(t0 + step.at), step.found) << step.at.count();
        EXPECT_EQ(searched.size(), step.searches) << step.at.count();
    }
    EXPECT_EQ(searched.front(), "nvidia-smi");

    // A sample runs the program where it was found.
    test::FakeChildren children;
    // The answer is filed under the full path, so the sample has to start what the lookup returned
    // and not the bare program name.
    children.answers = {{"/opt/nvidia/nvidia-smi", test::exited(0, "0, A, 1, 2, 3000, 4, 5, 6, 7, 8\n")}};
    place = "/opt/nvidia/nvidia-smi";
    ProgramLookup fresh("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE, [&](const std::string&) { return place; });
    // The samples share one lookup, so the later ones run from its stored answer as long as they
    // fall within the same minute.
    for (int sample = 0; sample < 3; ++sample) {
        const auto rows = gpu_telemetry_with(children.runner(), fresh, "Probe GPU", 8192);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0].live_nvml);
    }
    ASSERT_EQ(children.started.size(), 3u);
    // Looks at the third start, where the path comes from the stored answer and no longer from the
    // first search.
    EXPECT_TRUE(children.started[2].starts_with("/opt/nvidia/nvidia-smi --query-gpu="));
}

}  // namespace
}  // namespace tarnevo::host
