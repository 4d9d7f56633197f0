/*
 * Checks how environment variables are read, split and listed, and how system error codes become
 * text. Values are set through ScopedEnv, whose change ends with its scope, so the cases do not
 * affect each other. An unset variable and an empty one are different results throughout.
 */
#include "host/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/os_error.hpp"
#include "support/host_test_env.hpp"

namespace tarnevo::host {
namespace {

TEST(EnvTest, ReadsSetEmptyAndMissingVariables) {
    const char* name = "TARNEVO_TEST_ENV_VALUE";
    const struct {
        std::optional<std::string> value;
    } cases[] = {{"plain"}, {"caf\xC3\xA9 \xF0\x9F\x8E\xA8"}, {""}, {std::nullopt}};
    for (const auto& c : cases) {
        test::ScopedEnv scoped(name, c.value);
        EXPECT_EQ(get_env(name), c.value) << c.value.value_or("<unset>");
    }
    // After the last scope the variable must be gone, so nothing leaks into later tests.
    EXPECT_EQ(get_env(name), std::nullopt);
}

TEST(EnvTest, SplitsAnEntryAtItsFirstEqualsSign) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    // An equals sign in first place belongs to the name: =C:=C:\dir splits at its second one, and
    // a lone = gives nothing.
    const struct {
        std::string entry;
        Split expected;
    } cases[] = {
        {"PATH=/usr/bin", Split({"PATH", "/usr/bin"})},
        {"A=b=c", Split({"A", "b=c"})},
        {"EMPTY=", Split({"EMPTY", ""})},
        {"=C:=C:\\dir", Split({"=C:", "C:\\dir"})},  // a per-drive folder variable on Windows
        {"no equals sign", std::nullopt},
        {"=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_env_entry(c.entry), c.expected) << c.entry;
}

TEST(EnvTest, ListsAVariableSetHere) {
    test::ScopedEnv scoped("TARNEVO_TEST_ENV_LISTED", "listed value");
    const auto variables = environment_variables();
    // Counting, not just finding, also catches a variable that is listed twice.
    EXPECT_EQ(std::count(variables.begin(), variables.end(),
                         std::pair<std::string, std::string>("TARNEVO_TEST_ENV_LISTED", "listed value")),
              1);
}

#ifndef _WIN32
TEST(EnvTest, InvalidUnicodeCountsAsUnset) {
    // The byte 0xFF cannot occur in UTF-8, so this value has no valid text form.
    test::ScopedEnv scoped("TARNEVO_TEST_ENV_BYTES", "bad \xFF byte");
    EXPECT_EQ(get_env("TARNEVO_TEST_ENV_BYTES"), std::nullopt);
}
#endif

TEST(OsErrorTest, AppendsTheCodeToTheSystemMessage) {
    for (const long long code : {2LL, 5LL}) {
        const std::string text = os_error_text(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        // Strictly longer, so that a message precedes the suffix and the index of before stays in
        // range.
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        const char before = text[text.size() - suffix.size() - 1];
        // Windows ends its messages with a carriage return and a line feed, which would otherwise
        // split the text before the code.
        EXPECT_NE(before, '\n');
        EXPECT_NE(before, '\r');
    }
}

}  // namespace
}  // namespace tarnevo::host
