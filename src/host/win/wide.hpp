#pragma once
// UTF-8 <-> UTF-16 at the boundary to the wide Windows API.

#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::host::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

}  // namespace tarnevo::host::win
