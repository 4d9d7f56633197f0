// Windows command-line quoting; only the Windows build has it.
#ifdef _WIN32

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <gtest/gtest.h>

#include "host/win/quote.hpp"

namespace tarnevo::host {
namespace {

std::wstring quote_one(std::wstring_view arg) {
    std::wstring line;
    append_quoted_arg(line, arg);
    return line;
}

TEST(AppendQuotedArgTest, QuotesOnlyWhenTheParserWouldSplit) {
    const struct {
        std::wstring arg;
        std::wstring expected;
    } cases[] = {
        {L"", L"\"\""},
        {L"letters", L"letters"},
        {L"C:\\path\\no-blank\\", L"C:\\path\\no-blank\\"},  // backslashes alone change nothing
        {L"cr\ronly", L"cr\ronly"},
        {L"C:\\Program Files\\Dir\\", L"\"C:\\Program Files\\Dir\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},  // a pair before a quote: five backslashes, then the quote
        {L"tab\there", L"\"tab\there\""},
        {L"line\nfeed", L"\"line\nfeed\""},
        {L"\\\\server\\share x", L"\"\\\\server\\share x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_one(c.arg), c.expected);
}

TEST(AppendQuotedArgTest, CommandLineToArgvGivesEachArgumentBack) {
    const std::vector<std::wstring> args = {
        L"",        L"plain",     L"two words",        L"\"",   L"\"\"",           L"end\\",
        L"end\\\\", L"in \"q\"",  L"x\\\"y",           L"\\\"", L"C:\\A B\\",      L"tab\tx",
        L"a\nb",    L"\\\\unc\\", L"caf\u00e9 \u4e2d", L"  ",   L"back\\\\ slash", L"%PATH%&|<>^",
    };
    // The first position is the program, which CommandLineToArgvW parses by
    // simpler rules, so it holds a fixed name.
    std::wstring line = L"prog.exe";
    for (const auto& arg : args) {
        line += L' ';
        append_quoted_arg(line, arg);
    }
    int count = 0;
    LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(count), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::wstring(parsed[i + 1]), args[i]) << i;
    ::LocalFree(parsed);
}

}  // namespace
}  // namespace tarnevo::host

#endif  // _WIN32
