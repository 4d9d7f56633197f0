#include "support/stand_in_powershell.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <charconv>

#ifdef _WIN32
#include <windows.h>

#include "host/paths.hpp"
#include "host/win/system_folder.hpp"
#endif

namespace tarnevo::test {

std::vector<PowerShellRecord> read_powershell_records(const std::filesystem::path& log) {
    const std::string all = read_file(log);
    std::vector<PowerShellRecord> records;
    std::size_t at = 0;
    // For `script 3\nabc\n` the space is at 6 and the line feed at 8; the text starts at 9 and the
    // next record at 13.
    while (at < all.size()) {
        // "<kind> <bytes>\n<text>\n"
        const std::size_t blank = all.find(' ', at);
        const std::size_t line_end = all.find('\n', at);
        if (blank == std::string::npos || line_end == std::string::npos || blank > line_end) break;
        std::size_t bytes = 0;
        const auto [end, error] = std::from_chars(all.data() + blank + 1, all.data() + line_end, bytes);
        if (error != std::errc() || end != all.data() + line_end) break;
        const std::size_t text_at = line_end + 1;
        // The length bounds the text, not a line feed, so a script of several lines stays one
        // record.
        if (all.size() - text_at < bytes + 1 || all[text_at + bytes] != '\n') break;
        records.push_back({all.substr(at, blank - at), all.substr(text_at, bytes)});
        at = text_at + bytes + 1;
    }
    return records;
}

std::vector<std::string> powershell_records_of_kind(const std::vector<PowerShellRecord>& records,
                                                    const std::string& kind) {
    std::vector<std::string> texts;
    for (const auto& record : records) {
        if (record.kind == kind) texts.push_back(record.text);
    }
    return texts;
}

bool install_stand_in_powershell(const std::filesystem::path& stand_in) {
#ifdef _WIN32
    const std::filesystem::path target = host::path_from_utf8(host::win::powershell_path());
    std::error_code ec;
    // A folder that could not be made shows up as a failed copy below.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (!::CopyFileW(stand_in.c_str(), target.c_str(), FALSE)) {
        ADD_FAILURE() << "could not put the stand-in PowerShell at " << target.string() << ": error "
                      << ::GetLastError();
        return false;
    }
    return true;
#else
    (void)stand_in;
    ADD_FAILURE() << "the stand-in PowerShell is for Windows";
    return false;
#endif
}

}  // namespace tarnevo::test
