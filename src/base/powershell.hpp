#pragma once
// Text rules for the PowerShell scripts the programs start. All pure.

#include <string>
#include <string_view>

namespace tarnevo {

// `text` ready to stand between the single quotes of a PowerShell string:
// PowerShell ends such a string at U+0027 and at each of U+2018 to U+201B,
// so every one of them is doubled. Invalid UTF-8 becomes U+FFFD first.
std::string powershell_quote(std::string_view text);

// The argument of "-EncodedCommand": Base64 of the script's UTF-16
// little-endian bytes, without a byte-order mark or a final NUL.
std::string powershell_encoded_command(std::string_view script);

// The script's UTF-16 little-endian bytes; invalid UTF-8 becomes U+FFFD.
std::string utf16le_bytes(std::string_view utf8);

}  // namespace tarnevo
