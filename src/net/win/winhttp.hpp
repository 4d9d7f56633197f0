#pragma once
// What every WinHTTP user here needs: handles that close themselves and
// readable texts for WinHTTP's own error codes.

#include <windows.h>
#include <winhttp.h>

#include "base/result.hpp"

#include <string>
#include <utility>

namespace tarnevo::net::win {

// Owns a session, connection or request handle and closes it once. Closing a
// request before its connection is what WinHTTP expects, so declare them in
// that order and let destruction run backwards.
class InternetHandle {
public:
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET h) : h_(h) {}
    InternetHandle(InternetHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    InternetHandle& operator=(InternetHandle&& other) noexcept {
        reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { reset(); }

    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HINTERNET h = nullptr) {
        if (h_ != nullptr) ::WinHttpCloseHandle(h_);
        h_ = h;
    }

private:
    HINTERNET h_ = nullptr;
};

// The system's message for `code` and " (os error N)". WinHTTP's codes
// (12000–12999) have their texts in winhttp.dll, not in the system table.
std::string winhttp_error_text(DWORD code);

// A session under the system's proxy configuration. `user_agent` empty sends
// none; `flags` is 0 or WINHTTP_FLAG_ASYNC.
Result<InternetHandle> open_session(const std::string& user_agent, DWORD flags);

}  // namespace tarnevo::net::win
