/*
 * Defines small records and checks how they are turned into JSON and back. Each record lists its
 * members once in fields, and that list drives writing, reading by key and reading from an array
 * by position. Writing is compared with literals, both directly and through a Value tree; reading
 * is checked by writing the result again or by the exact refusal. The order of the calls in fields
 * is thus part of the format: moving one changes the output and the meaning of array elements.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace tarnevo::json {
namespace {

// A record used inside the others. It sets no min_array_len, so its array form needs all three
// elements: ["p"] is refused although note could be left out in the object form.
struct Part {
    std::string name;
    // Read as empty when the key is missing or null, and written as null when empty.
    std::optional<std::string> note;
    // A float, to show the difference between writing it directly (87.3) and through a tree of
    // doubles.
    float watts = 0;

    // Appears in refusals, as in "expected struct Part with 3 elements".
    static constexpr std::string_view json_name = "Part";
    // Self is a template parameter so that the same list works on a const record when writing and
    // on a changeable one when reading.
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("name", self.name);
        v("note", self.note);
        v("watts", self.watts);
    }
};

// Every kind of field at once.
struct Sheet {
    std::uint64_t idle = 0;
    std::int64_t offset = 0;
    double ratio = 0;
    bool flag = false;
    std::optional<std::string> label;
    std::vector<std::string> tags;
    std::optional<Part> part;
    std::vector<Part> parts;
    // Takes any JSON value as it stands. Unlike an optional member its key must be present, though
    // null is accepted as its value.
    Value extra;

    static constexpr std::string_view json_name = "Sheet";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        // The direct writers follow this order, whatever the alphabetical order of the keys.
        v("idle", self.idle);
        v("offset", self.offset);
        v("ratio", self.ratio);
        v("flag", self.flag);
        v("label", self.label);
        v("tags", self.tags);
        v("part", self.part);
        v("parts", self.parts);
        v("extra", self.extra);
    }
};

// A configuration-like record whose array form may stop after `name`.
struct Settings {
    std::uint64_t idle = 0;
    // Narrower than idle, so that a number such as 4294967296 fits the parser's integers but not
    // this member.
    std::uint32_t ceiling = 0;
    std::int64_t offset = 0;
    double ratio = 0;
    std::string name;
    std::optional<std::string> label;
    std::optional<Part> part;

    static constexpr std::string_view json_name = "Settings";
    // Covers idle through name; label and part may be cut off the end. A shorter array is refused
    // naming 5 elements, one longer than the full list naming 7.
    static constexpr std::size_t min_array_len = 5;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("idle", self.idle);
        v("ceiling", self.ceiling);
        v("offset", self.offset);
        v("ratio", self.ratio);
        v("name", self.name);
        v("label", self.label);
        v("part", self.part);
    }
};

// A record with a member that may be left out but is never null.
struct Sync {
    std::string url;
    // When left out it stays an empty string, and an explicit null is refused, whereas an optional
    // would accept it.
    Omittable<std::string> email;

    static constexpr std::string_view json_name = "Sync";
    // Only url is required in the array form, so both ["u"] and ["u","e"] can be read.
    static constexpr std::size_t min_array_len = 1;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("url", self.url);
        v("email", self.email);
    }
};

// Leaves label, part and extra unset and both lists empty, so the writers must produce null and []
// instead of dropping keys.
Sheet bare_sheet() {
    Sheet s;
    s.idle = 180;
    s.offset = -5;
    s.ratio = 0.5;
    s.flag = true;
    return s;
}

Sheet full_sheet() {
    Sheet s = bare_sheet();
    // The newline and the quotes have to be escaped in the output.
    s.label = "line\nbreak \"quoted\"";
    s.tags = {"a", "b"};
    // 87.3 has no exact float form, so any widening to double becomes visible in the text.
    s.part = Part{"gpu", std::nullopt, 87.3f};
    s.parts = {Part{"fan", "spare", 1.5f}};
    Object extra;
    // Inserted with z before a, while the expected texts have a first: the keys of a free-form
    // object are sorted even where record members keep their declared order.
    extra.emplace("z", Value(1));
    extra.emplace("a", Array{Value(true)});
    s.extra = Value(std::move(extra));
    return s;
}

// Both writers start from the same sheet, so the two texts differ only in layout. The pretty form
// indents by two spaces, keeps empty lists as [] on one line and has no newline at the end.
TEST(RecordWrite, DirectFormsKeepDeclaredOrder) {
    const struct {
        const char* name;
        Sheet sheet;
        const char* compact;
        const char* pretty;
    } cases[] = {
        {"absent nested record, empty lists", bare_sheet(),
         R"({"idle":180,"offset":-5,"ratio":0.5,"flag":true,"label":null,"tags":[],"part":null,"parts":[],"extra":null})",
         "{\n"
         "  \"idle\": 180,\n"
         "  \"offset\": -5,\n"
         "  \"ratio\": 0.5,\n"
         "  \"flag\": true,\n"
         "  \"label\": null,\n"
         "  \"tags\": [],\n"
         "  \"part\": null,\n"
         "  \"parts\": [],\n"
         "  \"extra\": null\n"
         "}"},
        {"present nested records", full_sheet(),
         R"({"idle":180,"offset":-5,"ratio":0.5,"flag":true,"label":"line\nbreak \"quoted\"","tags":["a","b"],)"
         R"("part":{"name":"gpu","note":null,"watts":87.3},"parts":[{"name":"fan","note":"spare","watts":1.5}],)"
         R"("extra":{"a":[true],"z":1}})",
         "{\n"
         "  \"idle\": 180,\n"
         "  \"offset\": -5,\n"
         "  \"ratio\": 0.5,\n"
         "  \"flag\": true,\n"
         "  \"label\": \"line\\nbreak \\\"quoted\\\"\",\n"
         "  \"tags\": [\n"
         "    \"a\",\n"
         "    \"b\"\n"
         "  ],\n"
         "  \"part\": {\n"
         "    \"name\": \"gpu\",\n"
         "    \"note\": null,\n"
         "    \"watts\": 87.3\n"
         "  },\n"
         "  \"parts\": [\n"
         "    {\n"
         "      \"name\": \"fan\",\n"
         "      \"note\": \"spare\",\n"
         "      \"watts\": 1.5\n"
         "    }\n"
         "  ],\n"
         "  \"extra\": {\n"
         "    \"a\": [\n"
         "      true\n"
         "    ],\n"
         "    \"z\": 1\n"
         "  }\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_compact(c.sheet), c.compact);
        EXPECT_EQ(to_pretty(c.sheet), c.pretty);
    }
}

// Going through a tree loses two things the direct form keeps: the declared order, as objects sort
// their keys, and the short float, as 87.3f becomes the double 87.30000305175781.
TEST(RecordWrite, ValueTreeSortsKeysAndWidensFloats) {
    EXPECT_EQ(write_compact(to_value(full_sheet())),
              R"({"extra":{"a":[true],"z":1},"flag":true,"idle":180,"label":"line\nbreak \"quoted\"",)"
              R"("offset":-5,"part":{"name":"gpu","note":null,"watts":87.30000305175781},)"
              R"("parts":[{"name":"fan","note":"spare","watts":1.5}],"ratio":0.5,"tags":["a","b"]})");
}

// Three ways back are tried for each sheet: compact text, pretty text and a Value tree.
TEST(RecordRead, EveryFormReadsBackWhatWasWritten) {
    for (const Sheet& sheet : {bare_sheet(), full_sheet()}) {
        for (const std::string& text : {to_compact(sheet), to_pretty(sheet)}) {
            SCOPED_TRACE(text);
            const ReadResult<Sheet> back = decode_record<Sheet>(text);
            ASSERT_TRUE(back.ok()) << back.error().reason;
            // Sheet has no equality operator, so two sheets count as equal when they write the
            // same compact text.
            EXPECT_EQ(to_compact(back.value()), to_compact(sheet));
        }
        // The tree holds watts as 87.30000305175781. Reading narrows that to the float it came
        // from, so the text says 87.3 again.
        const Result<Sheet> from_tree = read_record<Sheet>(to_value(sheet));
        ASSERT_TRUE(from_tree.ok()) << from_tree.error();
        EXPECT_EQ(to_compact(*from_tree), to_compact(sheet));
    }
}

// The refusals are of two sorts: syntax for a text that is not JSON, content for valid JSON that
// does not fit the record.
enum class Expect { ok, syntax, content };

// A wrong value is reported at its own start, a missing key at the opening brace of its object,
// and a repeated key at its second appearance. For example, a part without name is refused at
// column 62, where the inner brace stands. In [1,-2,3,4] the bad second element is reported rather
// than the short length, so elements are read before the missing ones are counted.
TEST(RecordRead, AcceptsOrRefusesWithReason) {
    // What several spellings of the same record must come to. A ratio given as the integer 4 is
    // written as 4.0 because the member is a double, and a label or part that was left out is
    // written as null.
    constexpr const char* DEFAULTS =
        R"({"idle":1,"ceiling":2,"offset":3,"ratio":4.0,"name":"n","label":null,"part":null})";
    const struct {
        std::string text;
        Expect expect;
        // ok: the record written compactly; otherwise the refusal's reason.
        std::string result;
    } cases[] = {
        {R"({"idle":1,"ceiling":2,"offset":3,"ratio":4,"name":"n"})", Expect::ok, DEFAULTS},
        {R"({"idle":1,"ceiling":2,"offset":3,"ratio":4,"name":"n","label":null,"part":null})", Expect::ok,
         DEFAULTS},
        {R"({"x":[{"y":null}],"name":"n","ratio":4,"offset":3,"ceiling":2,"idle":1,"Idle":"?"})", Expect::ok,
         DEFAULTS},
        {R"({"idle":18446744073709551615,"ceiling":4294967295,"offset":-9223372036854775808,"ratio":-1e300,"name":""})",
         Expect::ok,
         R"({"idle":18446744073709551615,"ceiling":4294967295,"offset":-9223372036854775808,"ratio":-1e+300,"name":"","label":null,"part":null})"},
        {R"({"idle":1,"ceiling":2,"offset":3,"ratio":-7,"name":"n","label":"l","part":{"name":"p","watts":2}})",
         Expect::ok,
         R"({"idle":1,"ceiling":2,"offset":3,"ratio":-7.0,"name":"n","label":"l","part":{"name":"p","note":null,"watts":2.0}})"},
        // Array form: from the minimum length up to every field.
        {R"([1,2,3,4,"n"])", Expect::ok, DEFAULTS},
        {R"([1,2,3,4,"n","l",["p","q",0.5]])", Expect::ok,
         R"({"idle":1,"ceiling":2,"offset":3,"ratio":4.0,"name":"n","label":"l","part":{"name":"p","note":"q","watts":0.5}})"},
        {R"([1,2,3,4])", Expect::content,
         "invalid length 4, expected struct Settings with 5 elements at line 1 column 1"},
        {R"([1,2,3,4,"n",null,null,8])", Expect::content,
         "invalid length 8, expected struct Settings with 7 elements at line 1 column 1"},
        {R"([1,2,3,4,"n",null,["p"]])", Expect::content,
         "invalid length 1, expected struct Part with 3 elements at line 1 column 19"},
        {R"([1,-2,3,4])", Expect::content, "invalid value: integer `-2`, expected u32 at line 1 column 4"},
        // Missing keys are named after every present key has been read.
        {R"({"idle":1,"offset":3,"ratio":4,"name":"n"})", Expect::content,
         "missing field `ceiling` at line 1 column 1"},
        {"\n  {}", Expect::content, "missing field `idle` at line 2 column 3"},
        {R"({"name":7})", Expect::content, "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"({"idle":1,"ceiling":2,"offset":3,"ratio":4,"name":"n","part":{"watts":1}})", Expect::content,
         "missing field `name` at line 1 column 62"},
        // Of two refusals the one earlier in the text wins, not the one declared first.
        {R"({"name":null,"idle":-1})", Expect::content,
         "invalid type: null, expected a string at line 1 column 9"},
        {R"({"idle":1,"ceiling":2,"offset":3,"ratio":4,"name":"n","idle":1})", Expect::content,
         "duplicate field `idle` at line 1 column 55"},
        // Repeats of unknown keys, or inside a skipped value, are skipped with it.
        {R"({"idle":1,"ceiling":2,"offset":3,"ratio":4,"name":"n","x":1,"x":{"a":1,"a":2}})", Expect::ok,
         R"({"idle":1,"ceiling":2,"offset":3,"ratio":4.0,"name":"n","label":null,"part":null})"},
        // Integers must be JSON integers of the field's range.
        {R"({"idle":180.0})", Expect::content,
         "invalid type: floating point `180.0`, expected u64 at line 1 column 9"},
        {R"({"idle":1e3})", Expect::content,
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 9"},
        {R"({"idle":-1})", Expect::content, "invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {R"({"idle":18446744073709551616})", Expect::content,
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 9"},
        {R"({"ceiling":4294967296})", Expect::content,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
        {R"({"offset":9223372036854775808})", Expect::content,
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 11"},
        {R"({"offset":"3"})", Expect::content,
         "invalid type: string \"3\", expected i64 at line 1 column 11"},
        {R"({"ratio":true})", Expect::content,
         "invalid type: boolean `true`, expected f64 at line 1 column 10"},
        {R"({"label":5})", Expect::content,
         "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"part":[]})", Expect::content,
         "invalid length 0, expected struct Part with 3 elements at line 1 column 9"},
        {R"({"part":"p"})", Expect::content,
         "invalid type: string \"p\", expected struct Part at line 1 column 9"},
        {R"({"part":{"name":"p","watts":{}}})", Expect::content,
         "invalid type: map, expected f32 at line 1 column 29"},
        {R"("x")", Expect::content,
         "invalid type: string \"x\", expected struct Settings at line 1 column 1"},
        {"null", Expect::content, "invalid type: null, expected struct Settings at line 1 column 1"},
        {" false", Expect::content,
         "invalid type: boolean `false`, expected struct Settings at line 1 column 2"},
        // Not JSON at all.
        {"\xef\xbb\xbf{}", Expect::syntax, "expected value at line 1 column 1"},
        {"", Expect::syntax, "EOF while parsing a value at line 1 column 0"},
        {"{", Expect::syntax, "EOF while parsing an object at line 1 column 1"},
        {R"([1,2,3,4,"n"] [])", Expect::syntax, "trailing characters at line 1 column 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ReadResult<Settings> read = decode_record<Settings>(c.text);
        if (c.expect == Expect::ok) {
            ASSERT_TRUE(read.ok()) << read.error().reason;
            // Writing the record again shows every member at once, including those the text left
            // out.
            EXPECT_EQ(to_compact(read.value()), c.result);
            // The checks below are for refusals only.
            continue;
        }
        ASSERT_FALSE(read.ok());
        // The kind is compared as well as the text, since callers can tell broken JSON from an
        // unfit record by it.
        EXPECT_EQ(read.error().kind,
                  c.expect == Expect::syntax ? ParseError::Kind::syntax : ParseError::Kind::content);
        EXPECT_EQ(read.error().reason, c.result);
    }
}

TEST(RecordRead, AnOmittableMemberMayBeLeftOutButIsNeverNull) {
    const struct {
        std::string text;
        // An empty string here is a successful read with the member left out.
        std::optional<std::string> email;  // none: refused with `reason`
        std::string reason;
    } cases[] = {
        {R"({"url":"u"})", "", ""},
        {R"({"url":"u","email":"e"})", "e", ""},
        {R"(["u"])", "", ""},
        {R"(["u","e"])", "e", ""},
        {R"({"url":"u","email":null})", std::nullopt,
         "invalid type: null, expected a string at line 1 column 20"},
        {R"(["u",null])", std::nullopt, "invalid type: null, expected a string at line 1 column 6"},
        {R"({"email":"e"})", std::nullopt, "missing field `url` at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ReadResult<Sync> read = decode_record<Sync>(c.text);
        if (!c.email) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().reason, c.reason);
            continue;
        }
        ASSERT_TRUE(read.ok()) << read.error().reason;
        EXPECT_EQ(read.value().email.value, *c.email);
        // The writer does not remember that the member was left out: {"url":"u"} comes back as
        // {"url":"u","email":""}.
        EXPECT_EQ(to_compact(read.value()), R"({"url":"u","email":")" + *c.email + "\"}");
    }
}

// The texts leave out label and part, which is allowed because both are optional; this way extra
// is the only member whose absence can cause the refusal at the end.
TEST(RecordRead, ValueFieldsAreCopiedAsTheyAre) {
    const struct {
        const char* text;
        const char* extra;
    } cases[] = {
        {R"({"idle":0,"offset":0,"ratio":0,"flag":false,"tags":[],"parts":[],"extra":null})", "null"},
        {R"({"idle":0,"offset":0,"ratio":0,"flag":false,"tags":[],"parts":[],"extra":{"b":[1.5,-2],"a":"x"}})",
         R"({"a":"x","b":[1.5,-2]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ReadResult<Sheet> read = decode_record<Sheet>(c.text);
        ASSERT_TRUE(read.ok()) << read.error().reason;
        // The content passes through with its number kinds intact, so -2 does not become -2.0;
        // only the keys come out sorted.
        EXPECT_EQ(write_compact(read.value().extra), c.extra);
    }
    // The first text without the extra key. A null there was accepted above, so this refusal is
    // about the missing key and not about an empty value.
    const ReadResult<Sheet> without =
        decode_record<Sheet>(R"({"idle":0,"offset":0,"ratio":0,"flag":false,"tags":[],"parts":[]})");
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().reason, "missing field `extra` at line 1 column 1");
}

}  // namespace
}  // namespace tarnevo::json
