/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole
 * documents. The number and string tests append to an empty std::string and compare the result
 * with a table of expected texts. The layout tests reach a document by two routes: a Value tree
 * handed to write_compact or write_pretty, and tokens pushed one by one into a Writer. Whole texts
 * are compared, so a change in spacing, key order or number format fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/write.hpp"

namespace tarnevo::json {
namespace {

std::string f64_text(double v) {
    std::string out;
    append_f64(out, v);
    return out;
}

std::string f32_text(float v) {
    std::string out;
    append_f32(out, v);
    return out;
}

// Plain notation runs from 1e-5 to just below 1e16: 0.00001 stays plain while 0.000009 becomes
// 9e-6, and 9999999999999998.0, the last double before 1e16, stays plain while 1e16 becomes 1e+16.
// Plain whole numbers keep ".0", so they still read as floating point. JSON has no NaN or
// infinity, hence null.
TEST(FloatText, DoubleForms) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {12.0, "12.0"},
        {350.0, "350.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        // The 32-bit reading 87.3 once widened.
        {static_cast<double>(87.3f), "87.30000305175781"},
        {0.00001, "0.00001"},
        {0.000009, "9e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.25e20, "1.25e+20"},
        {-3e100, "-3e+100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {INF, "null"},
        {-INF, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f64_text(c.value), c.text);
    }
}

TEST(FloatText, SingleFormsUseTheirOwnWidthAndRange) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {87.3f, "87.3"},
        {350.0f, "350.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {123456.7f, "123456.7"},
        // The float nearest 1e-6 lies just below it, yet its shortest text is
        // 1e-6, so it is still written plain.
        {1e-6f, "0.000001"},
        {9e-7f, "9e-7"},
        {1.5e-7f, "1.5e-7"},
        {9999999e6f, "9999999000000.0"},
        {1e13f, "1e+13"},
        {1e16f, "1e+16"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::nanf(""), "null"},
        {-INF, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f32_text(c.value), c.text);
    }
}

TEST(StringText, EscapesOnlyQuoteBackslashAndControls) {
    const struct {
        // A std::string, because a row holds an embedded NUL: "a\0b" with length 3 keeps all three
        // bytes, where a plain char pointer would end after the a.
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\Program Files\Blender)", R"("C:\\Program Files\\Blender")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
        {"del\x7f", "\"del\x7f\""},
        {"/caf\xc3\xa9 \xf0\x9f\x98\x80", "\"/caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

Value sample_tree() {
    Object inner;
    inner.emplace("d", Value());
    Object root;
    root.emplace("c", Array{Value(1), Value(std::move(inner))});
    // Keys go in as c, b, a, e, so the sorted output cannot be mere insertion order.
    root.emplace("b", Object{});
    root.emplace("a", Array{});
    // The largest uint64 does not fit a signed 64-bit integer or survive a double exactly, so its
    // digits show that unsigned values keep their own path. 2.0f must come out as 2.0, not 2.
    root.emplace("e", Array{Value(-7), Value(std::numeric_limits<std::uint64_t>::max()), Value(2.0f),
                            Value("x"), Value(true)});
    return Value(std::move(root));
}

TEST(WriterLayout, CompactAndPrettyFormsOfOneTree) {
    const Value tree = sample_tree();
    EXPECT_EQ(write_compact(tree),
              R"({"a":[],"b":{},"c":[1,{"d":null}],"e":[-7,18446744073709551615,2.0,"x",true]})");
    // Empty containers stay on one line even in the pretty form, and no newline follows the last
    // brace.
    EXPECT_EQ(write_pretty(tree),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": null\n"
              "    }\n"
              "  ],\n"
              "  \"e\": [\n"
              "    -7,\n"
              "    18446744073709551615,\n"
              "    2.0,\n"
              "    \"x\",\n"
              "    true\n"
              "  ]\n"
              "}");
}

TEST(WriterLayout, ValueTreeKeysComeOutInByteOrder) {
    Object members;
    // Bytes must compare as unsigned: A is 0x41, _ is 0x5f, a is 0x61, and the two-byte key starts
    // with 0xc3, so it comes last. As signed chars it would sort first.
    for (const char* key : {"b", "\xc3\xa9", "a", "_", "A", "ab", "B"}) members.emplace(key, Value(1));
    EXPECT_EQ(write_compact(Value(std::move(members))),
              "{\"A\":1,\"B\":1,\"_\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xc3\xa9\":1}");
}

TEST(WriterLayout, StreamedTokensKeepCallerOrder) {
    for (const Style style : {Style::compact, Style::pretty}) {
        Writer w(style);
        w.begin_object();
        // z before a is deliberate: streamed keys are written as they arrive, unlike those of a
        // Value tree.
        w.key("z");
        w.f32(87.3f);
        w.key("a");
        w.begin_array();
        w.i64(-1);
        w.u64(2);
        w.end_array();
        w.end_object();
        EXPECT_EQ(w.text(), style == Style::compact
                                ? R"({"z":87.3,"a":[-1,2]})"
                                : "{\n  \"z\": 87.3,\n  \"a\": [\n    -1,\n    2\n  ]\n}");
    }
}

}  // namespace
}  // namespace tarnevo::json
