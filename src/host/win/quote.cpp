#include "host/win/quote.hpp"

#include "host/win/wide.hpp"

namespace tarnevo::host {

void append_quoted_arg(std::wstring& cmdline, std::wstring_view arg) {
    // Carriage returns and other control characters do not split arguments,
    // so only these four make quoting necessary.
    if (!arg.empty() && arg.find_first_of(L" \t\n\"") == std::wstring_view::npos) {
        cmdline += arg;
        return;
    }
    cmdline += L'"';
    std::size_t pending_backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++pending_backslashes;
            continue;
        }
        // Backslashes count only in front of a quote: there each one needs a
        // second, plus one more to escape the quote itself.
        if (c == L'"') {
            cmdline.append(2 * pending_backslashes + 1, L'\\');
        } else {
            cmdline.append(pending_backslashes, L'\\');
        }
        cmdline += c;
        pending_backslashes = 0;
    }
    // The closing quote follows, so trailing backslashes double as well.
    cmdline.append(2 * pending_backslashes, L'\\');
    cmdline += L'"';
}

std::wstring build_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::wstring cmdline;
    append_quoted_arg(cmdline, win::widen(program));
    for (const auto& arg : args) {
        cmdline += L' ';
        append_quoted_arg(cmdline, win::widen(arg));
    }
    return cmdline;
}

}  // namespace tarnevo::host
