/*
 * Converts text between UTF-8 and UTF-16 with the Windows conversion calls, each used twice: once
 * without a buffer to learn the size, then again to fill a string of that size. Both narrowing
 * functions share one helper and differ in the flags they pass.
 */
#include "host/win/wide.hpp"

#include <windows.h>

#include "base/text.hpp"

namespace tarnevo::host::win {

std::wstring widen(std::string_view utf8) {
    // An empty input returns early because the Windows call treats a length of zero as an error.
    if (utf8.empty()) return {};
    // MultiByteToWideChar replaces invalid input too, but not always with one
    // U+FFFD per maximal subpart; the shared decoder keeps one rule everywhere.
    const std::string clean = utf8_lossy(utf8);
    const int size = static_cast<int>(clean.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, clean.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, clean.data(), size, out.data(), units);
    return out;
}

namespace {

std::optional<std::string> to_utf8(std::wstring_view utf16, DWORD flags) {
    if (utf16.empty()) return std::string();
    const int size = static_cast<int>(utf16.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace

std::string narrow(std::wstring_view utf16) {
    return to_utf8(utf16, 0).value_or(std::string());
}

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
    // With this flag an unpaired surrogate makes the sizing call return 0, which the helper turns
    // into nullopt.
    return to_utf8(utf16, WC_ERR_INVALID_CHARS);
}

}  // namespace tarnevo::host::win
