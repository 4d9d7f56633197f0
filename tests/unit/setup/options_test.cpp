/*
 * Runs argument lists through parse_setup_options, then passes options on to the helpers that
 * decide what an install may use. Parsing keeps values as typed, apart from replacing invalid
 * UTF-8; trimming and tidying come later, in effective_key and effective_api_url, while
 * refused_install_options turns unusable values into an error text. Ids from the user go through
 * sanitize_setup_id, which has a fallback for input with nothing usable in it.
 */
#include "setup/options.hpp"

#include <gtest/gtest.h>

namespace tarnevo::setup {
namespace {

// Compares the whole SetupOptions for each row, so a switch that sets a field it should leave
// alone fails as surely as one that is ignored.
TEST(SetupOptions, ArgumentRules) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The program's own file name can select uninstalling without a switch: it is enough that
        // it contains "uninstall" in whatever case.
        std::optional<std::string> file_name;
        SetupOptions expected;
    };
    // Holds no "uninstall", so the rows using it show the effect of the switches alone.
    const std::optional<std::string> setup = "TarnevoCafeSetup.exe";
    // Plain switches and value switches are looked up independently, and an argument taken as a
    // value is still seen as a switch. With --cafe --desk d1, cafe becomes "--desk", yet that same
    // --desk also gives desk the value "d1".
    const Case cases[] = {
        {"nothing installs", {}, setup, {}},
        {"each quiet spelling", {"/S"}, setup, {.quiet = true}},
        {"-q", {"-q"}, setup, {.quiet = true}},
        {"--quiet", {"--quiet"}, setup, {.quiet = true}},
        {"switches are case-sensitive", {"/s", "--Quiet", "/u"}, setup, {}},
        {"uninstall switches", {"/U"}, setup, {.uninstall = true}},
        {"--uninstall",
         {"--uninstall", "--no-launch", "--autostart"},
         setup,
         {.uninstall = true, .no_launch = true, .autostart = true}},
        {"a key of -q is also quiet", {"--key", "-q"}, setup, {.quiet = true, .key = "-q"}},
        {"a value switch takes a switch",
         {"--cafe", "--desk", "d1"},
         setup,
         {.cafe = "--desk", .desk = "d1"}},
        {"the first occurrence counts", {"--desk", "a", "--desk", "b"}, setup, {.desk = "a"}},
        {"a switch given last has no value", {"--cafe", "c", "--key"}, setup, {.cafe = "c"}},
        {"values are kept as given",
         {"--api-url", " https://x.test/// ", "--desk", ""},
         setup,
         {.desk = "", .api_url = " https://x.test/// "}},
        {"the uninstaller's own name", {}, "UNINSTALL.EXE", {.uninstall = true}},
        {"its name with other switches", {"/S"}, "Uninstall.exe", {.quiet = true, .uninstall = true}},
        {"a name that only contains it", {}, "tarnevo-uninstaller.exe", {.uninstall = true}},
        {"no name known installs", {}, std::nullopt, {}},
        {"invalid UTF-8 is read lossily", {"--cafe", "a\xFF"}, setup, {.cafe = "a\uFFFD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_setup_options(c.args, c.file_name), c.expected) << c.name;
}

TEST(SetupOptions, OnlyAKeyWithTextCounts) {
    // Leaves the other options at their defaults, so the result depends on the key alone.
    const auto key = [](std::optional<std::string> value) {
        SetupOptions options;
        options.key = std::move(value);
        return effective_key(options);
    };
    // Trimming covers Unicode white space too: U+3000, the ideographic space, goes from the end
    // just as the space and tab go from the front.
    EXPECT_EQ(key(" \ttarnevo_sk_1\u3000"), "tarnevo_sk_1");
    EXPECT_EQ(key("   "), std::nullopt);
    EXPECT_EQ(key(""), std::nullopt);
    EXPECT_EQ(key(std::nullopt), std::nullopt);
}

// The client would sign in with neither a service address it refuses nor a
// key it could not send: the installer refuses both before it writes them.
TEST(SetupOptions, AnInstallRefusesWhatTheClientCouldNotUse) {
    const std::string bad_url =
        "Invalid --api-url: an http or https address without user name, query or fragment is required";
    const std::string bad_key = "Invalid --key: the key contains control characters";
    struct Case {
        std::vector<std::string> args;
        // Empty means that the install may go ahead; otherwise the text must match exactly.
        std::optional<std::string> refusal;
    };
    // Blanks at the ends are trimmed before the checks, so a control character matters where it
    // survives trimming: 0x0B inside a key is refused, while a lone 0x0C leaves no key to refuse.
    // An --api-url given as "" is refused, unlike one with no value after it.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--key", " tarnevo_sk_1\t", "--api-url", " HTTPS://x.test/// "}, std::nullopt},
        {{"--key", "tarnevo_sk\t1"}, std::nullopt},  // a tab may stand in a header
        {{"--api-url"}, std::nullopt},               // no value: the default
        {{"--api-url", "javascript:alert(1)"}, bad_url},
        {{"--api-url", "file:///C:/"}, bad_url},
        {{"--api-url", "ftp://x.test"}, bad_url},
        {{"--api-url", "http://x.test/\r\nX: 1"}, bad_url},
        {{"--api-url", "http://x.test\n"}, std::nullopt},  // a blank at the end, as the sign-ins trim it
        {{"--api-url", "http://x.test/#"}, bad_url},
        {{"--api-url", "http://x.test/?a="}, bad_url},
        {{"--api-url", "http://someone@x.test"}, bad_url},
        {{"--api-url", "http://h/\xFF"}, bad_url},
        {{"--api-url", ""}, bad_url},
        {{"--api-url", "--key", "k"}, bad_url},  // the value switch takes the next argument
        {{"--key", "tarnevo_sk\r\nX-Injected: 1"}, bad_key},
        {{"--key", "tarnevo_sk\n1"}, bad_key},
        {{"--key", "tarnevo_sk\x0b_1"}, bad_key},
        {{"--key", "tarnevo_sk\x7f"}, bad_key},
        {{"--key", "tarnevo_sk\x1f"}, bad_key},
        {{"--key", "\x0c"}, std::nullopt},  // white space only: no key at all
        {{"--key", "k\r\n", "--api-url", "ftp://x"}, bad_url},
    };
    for (const auto& c : cases) {
        std::string line;
        // The brackets keep argument borders visible in a failure message, so an empty argument
        // shows as [].
        for (const auto& arg : c.args) line += "[" + arg + "]";
        EXPECT_EQ(refused_install_options(parse_setup_options(c.args, std::nullopt)), c.refusal) << line;
    }
}

// An absent address becomes the default. Otherwise blanks and all trailing slashes go and the
// scheme is lowercased, while the case of the host and the path before those slashes stay.
TEST(SetupOptions, TheServiceAddressIsWrittenAsTheSignInsStoreIt) {
    const auto stored = [](std::optional<std::string> value) {
        SetupOptions options;
        options.api_url = std::move(value);
        return effective_api_url(options);
    };
    EXPECT_EQ(stored(std::nullopt), "https://tarnevo.studio");
    EXPECT_EQ(stored("http://127.0.0.1:9///"), "http://127.0.0.1:9");
    EXPECT_EQ(stored(" HTTP://Cafe.test/api/ "), "http://Cafe.test/api");
}

TEST(SetupOptions, IdsKeepLettersDigitsDashAndUnderscoreUpTo32) {
    // Accented letters are dropped, not replaced by a plain letter: é, Ü and ï vanish along with
    // the spaces and the exclamation mark.
    EXPECT_EQ(sanitize_setup_id("Café Ünïon 9!", "my-cafe"), "Cafnon9");
    EXPECT_EQ(sanitize_setup_id("desk_7-B", "DESK-01"), "desk_7-B");
    EXPECT_EQ(sanitize_setup_id(std::string(40, 'a'), "DESK-01"), std::string(32, 'a'));
    // The fallback is used when no character is left, whether the input was empty or held nothing
    // allowed.
    EXPECT_EQ(sanitize_setup_id("", "DESK-01"), "DESK-01");
    EXPECT_EQ(sanitize_setup_id("!!!", "my-cafe"), "my-cafe");
}

}  // namespace
}  // namespace tarnevo::setup
