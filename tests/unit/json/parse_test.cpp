/*
 * Feeds literal JSON texts to parse and checks both outcomes: an accepted text by the kind of its
 * value and its compact rewriting, a refused one by its error kind and complete message. Further
 * tests cover what the rewriting cannot show, namely the positions kept on values, the repeated
 * keys noted on objects and the nesting limit. Since messages are compared whole, a change in
 * wording or in how columns are counted fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/utf8_cases.hpp"

namespace tarnevo::json {
namespace {

using Kind = ParseError::Kind;

// Names the kind a value is held as, with object as what remains. The rewritten text alone would
// not tell whether an integer such as 0 is held as u64 or i64.
std::string kind_of(const Value& v) {
    if (v.is_null()) return "null";
    if (v.is_bool()) return "bool";
    if (v.is_u64()) return "u64";
    if (v.is_i64()) return "i64";
    if (v.is_double()) return "double";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

// The rewriting shows which value was stored: 1e3 comes back as 1000.0, and an object written with
// "b" before "a" comes back with its keys sorted.
TEST(Parse, AcceptsJsonAndKeepsNumberKinds) {
    const struct {
        std::string text;
        const char* kind;
        const char* rewritten;
    } cases[] = {
        {" \t\r\n{\"b\":[1,-2,3.5,true,false,null],\"a\":\"x\"} \r\n", "object",
         R"({"a":"x","b":[1,-2,3.5,true,false,null]})"},
        {"[]", "array", "[]"},
        {"{ }", "object", "{}"},
        {"0", "u64", "0"},
        {"18446744073709551615", "u64", "18446744073709551615"},
        {"-9223372036854775808", "i64", "-9223372036854775808"},
        // A fraction or an exponent makes a double even when the value is whole.
        {"2.0", "double", "2.0"},
        {"1e3", "double", "1000.0"},
        {"1E+2", "double", "100.0"},
        {"-0.5e-1", "double", "-0.05"},
        // Integers beyond 64 bits are kept as doubles.
        {"18446744073709551616", "double", "1.8446744073709552e+19"},
        {"-9223372036854775809", "double", "-9.223372036854776e+18"},
        {"-0", "double", "-0.0"},
        {"1e-400", "double", "0.0"},
        {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")", "string",
         "\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\""},
        {R"("\u0000")", "string", R"("\u0000")"},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf \x7f\"", "string",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf \x7f\""},
        {"null", "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParseResult parsed = parse(c.text);
        // Fatal, because value() below is only meaningful for an accepted text.
        ASSERT_TRUE(parsed.ok()) << parsed.error().reason;
        // kind_of returns a std::string, so this compares characters; two plain char pointers
        // would be compared by address.
        EXPECT_EQ(kind_of(parsed.value()), c.kind);
        EXPECT_EQ(write_compact(parsed.value()), c.rewritten);
    }
}

// Columns start at 1 and usually name the offending byte: in "[1 2]" that is the 2, at column 4.
// When the text ends too early, the column is the number of bytes on the last line, hence 0 for an
// empty text or after a final newline. Lone surrogates are reported at the backslash of their
// escape, broken UTF-8 at the first byte of the sequence, and an out-of-range number at its start.
TEST(Parse, RefusesWithKindAndPosition) {
    const struct {
        // A std::string rather than a char pointer, since one of the texts contains a NUL that
        // must reach the parser as a trailing character.
        std::string text;
        Kind kind;
        // The full message with its position, not just a prefix.
        const char* reason;
    } cases[] = {
        {"", Kind::syntax, "EOF while parsing a value at line 1 column 0"},
        {"   ", Kind::syntax, "EOF while parsing a value at line 1 column 3"},
        {"{", Kind::syntax, "EOF while parsing an object at line 1 column 1"},
        {"[1", Kind::syntax, "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":", Kind::syntax, "EOF while parsing a value at line 1 column 5"},
        {"\"abc", Kind::syntax, "EOF while parsing a string at line 1 column 4"},
        {"[1,]", Kind::syntax, "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", Kind::syntax, "trailing comma at line 1 column 8"},
        {"[1 2]", Kind::syntax, "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", Kind::syntax, "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", Kind::syntax, "expected `:` at line 1 column 6"},
        {"{1:2}", Kind::syntax, "key must be a string at line 1 column 2"},
        {"{'a':1}", Kind::syntax, "key must be a string at line 1 column 2"},
        {"01", Kind::syntax, "invalid number at line 1 column 2"},
        {"-", Kind::syntax, "invalid number at line 1 column 1"},
        {"-x", Kind::syntax, "invalid number at line 1 column 2"},
        {"1.", Kind::syntax, "invalid number at line 1 column 2"},
        {"1.e5", Kind::syntax, "invalid number at line 1 column 3"},
        {"1e+", Kind::syntax, "invalid number at line 1 column 3"},
        {"+1", Kind::syntax, "expected value at line 1 column 1"},
        {".5", Kind::syntax, "expected value at line 1 column 1"},
        {"1e400", Kind::syntax, "number out of range at line 1 column 1"},
        {"NaN", Kind::syntax, "expected value at line 1 column 1"},
        {"tru", Kind::syntax, "EOF while parsing a value at line 1 column 3"},
        {"trux", Kind::syntax, "expected ident at line 1 column 4"},
        {"1 2", Kind::syntax, "trailing characters at line 1 column 3"},
        {"{} // note", Kind::syntax, "trailing characters at line 1 column 4"},
        {std::string("[1]\0", 4), Kind::syntax, "trailing characters at line 1 column 4"},
        {"\xef\xbb\xbf{}", Kind::syntax, "expected value at line 1 column 1"},
        {"\"a\x01\"", Kind::syntax,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", Kind::syntax,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", Kind::syntax, "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", Kind::syntax, "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", Kind::syntax, "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\ud800\\u0041\"", Kind::syntax, "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\udc00\"", Kind::syntax, "lone trailing surrogate in hex escape at line 1 column 2"},
        // Broken UTF-8: a cut sequence, an encoded surrogate, an overlong
        // form, a code point above U+10FFFF, a stray continuation byte.
        {"\"\xc3\"", Kind::syntax, "invalid UTF-8 at line 1 column 2"},
        {"\"a\xed\xa0\x80\"", Kind::syntax, "invalid UTF-8 at line 1 column 3"},
        {"\"\xc0\xaf\"", Kind::syntax, "invalid UTF-8 at line 1 column 2"},
        {"\"\xf4\x90\x80\x80\"", Kind::syntax, "invalid UTF-8 at line 1 column 2"},
        {"\"\x80\"", Kind::syntax, "invalid UTF-8 at line 1 column 2"},
        {"\xc3\xa9", Kind::syntax, "expected value at line 1 column 1"},
        // Line and column on a multi-line text; columns count bytes.
        {"{\n  \"a\": 1,\n  \"b\": tru e\n}", Kind::syntax, "expected ident at line 3 column 11"},
        {"[\n1,\n", Kind::syntax, "EOF while parsing a value at line 3 column 0"},
        {"{\"\xc3\xa9\": 1,\n\t\"x\": [1,,2]}", Kind::syntax, "expected value at line 2 column 10"},
        {"{\"a\":1,\"a\":2} x", Kind::syntax, "trailing characters at line 1 column 15"},
    };
    // In the last row the repeated "a" does not stop the parser; it reads on and refuses the x at
    // column 15.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParseResult parsed = parse(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind, c.kind);
        EXPECT_EQ(parsed.error().reason, c.reason);
    }
}

// The reader takes in a string exactly the bytes the text rules call UTF-8.
TEST(Parse, StringsHoldWellFormedUtf8Only) {
    // The table is shared test data, so the parser is held to the same list of valid and broken
    // sequences as other users of it.
    for (const auto& c : test::UTF8_CASES) {
        // The bytes go in raw between the quotes. A case with a quote, a backslash or a control
        // character would therefore be judged by JSON's rules instead of by its UTF-8.
        const std::string text = "\"" + std::string(c.bytes) + "\"";
        const ParseResult parsed = parse(text);
        EXPECT_EQ(parsed.ok(), c.valid) << c.name;
        if (parsed.ok()) {
            // Accepted bytes must come out unchanged, neither replaced nor normalised.
            EXPECT_EQ(parsed.value().as_string(), c.bytes) << c.name;
        } else {
            // Only the start of the message is compared, because the column depends on where in
            // each case the broken sequence begins.
            EXPECT_TRUE(parsed.error().reason.starts_with("invalid UTF-8"))
                << c.name << ": " << parsed.error().reason;
        }
    }
}

TEST(Parse, RepeatedKeysAreNotedForTheRecordReader) {
    const ParseResult parsed = parse("[{\"k\":{\"a\":1,\n\"a\":2}}]");
    ASSERT_TRUE(parsed.ok());
    const Value& inner = *parsed.value().as_array()[0].find("k");
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(inner.repeated_keys.size(), 1u);
    EXPECT_EQ(inner.repeated_keys[0].key, "a");
    EXPECT_EQ(inner.repeated_keys[0].pos.line, 2u);
    EXPECT_EQ(inner.repeated_keys[0].pos.column, 1u);
    EXPECT_EQ(inner.find("a")->as_u64(), 1u) << "the first value stays";
}

// The limit itself is allowed and one level more is not. In a row of opening brackets the column
// equals the depth, so column 129 means that 128 levels are accepted; changing MAX_DEPTH means
// changing this message too.
TEST(Parse, NestingStopsAtTheDepthLimit) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(MAX_DEPTH)).ok());

    const ParseResult too_deep = parse(nested(MAX_DEPTH + 1));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().reason, "recursion limit exceeded at line 1 column 129");

    // Far deeper than any call stack would survive if the reader recursed.
    const ParseResult hostile = parse(std::string(1'000'000, '[') + std::string(1'000'000, '{'));
    ASSERT_FALSE(hostile.ok());
    EXPECT_EQ(hostile.error().kind, Kind::syntax);
}

// A value's position is its own first byte, not that of its key. In the second line the key "list"
// starts at column 3, but its value is the bracket at column 11 and the first element follows at
// 12. A tab counts as one column, which puts true at column 3 of the third line.
TEST(Parse, ValuesCarryTheirPosition) {
    const ParseResult parsed = parse("{\n  \"list\": [10,\n\t true],\n  \"s\": \"\xc3\xa9\"}");
    ASSERT_TRUE(parsed.ok());
    const Value& root = parsed.value();
    const Value* list = root.find("list");
    const Value* s = root.find("s");
    // Both lookups must have succeeded, because the table below dereferences them.
    ASSERT_NE(list, nullptr);
    ASSERT_NE(s, nullptr);
    const struct {
        // A reference into the parsed tree, so parsed has to outlive the table.
        const Value& value;
        Pos pos;
    } cases[] = {
        {root, {1, 1}}, {*list, {2, 11}}, {list->as_array()[0], {2, 12}}, {list->as_array()[1], {3, 3}},
        {*s, {4, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.pos.line, c.pos.line);
        EXPECT_EQ(c.value.pos.column, c.pos.column);
    }
}

}  // namespace
}  // namespace tarnevo::json
