#pragma once
// The tests' stand-in for Windows PowerShell (tests/child/stand_in_powershell.cpp):
// what it recorded, and, on Windows, putting it where programs look for
// PowerShell.

#include <filesystem>
#include <string>
#include <vector>

namespace tarnevo::test {

// The variable that names the stand-in's record file.
inline constexpr char STAND_IN_POWERSHELL_LOG_ENV[] = "STAND_IN_POWERSHELL_LOG";

struct PowerShellRecord {
    std::string kind;  // "script": a run's whole script; "unsupported": a statement it skipped
    std::string text;
    friend bool operator==(const PowerShellRecord&, const PowerShellRecord&) = default;
};

// The records in the order they were written; a record cut short (still
// being written) ends the list.
std::vector<PowerShellRecord> read_powershell_records(const std::filesystem::path& log);

// The texts of the records of one kind.
std::vector<std::string> powershell_records_of_kind(const std::vector<PowerShellRecord>& records,
                                                    const std::string& kind);

// Copies `stand_in` over the system folder's powershell.exe (Wine's does
// nothing); the tests' prefix is their own. False, with a test failure, when
// it cannot be put there.
bool install_stand_in_powershell(const std::filesystem::path& stand_in);

}  // namespace tarnevo::test
