/*
 * Turns WinHTTP error codes into readable text and opens the session handle that connections and
 * requests are made from. A code in WinHTTP's own range is looked up first in the message table of
 * winhttp.dll, then in a built-in list, and last through the general system lookup. Opening a
 * session tries automatic proxy discovery before the plain system proxy setting, and words its
 * failure with the same lookup. The functions share no state.
 */
#include "net/win/winhttp.hpp"

#include "host/os_error.hpp"
#include "host/win/wide.hpp"

#include <iterator>

namespace tarnevo::net::win {

namespace {

// Windows' wording for the codes a desk meets most, for a winhttp.dll
// without a message table (Wine's has none).
const char* known_text(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "The operation timed out";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "The operation was canceled";
        case ERROR_WINHTTP_INVALID_URL:
            return "The URL is invalid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "The URL does not use a recognized protocol";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "The connection with the server was terminated abnormally";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "The redirection failed";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "A security error occurred";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "An error occurred in the secure channel support";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The certificate authority is invalid or incorrect";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "The certificate's host name does not match the server";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "The certificate has expired or is not yet valid";
        default:
            // Null tells the caller to fall back to the system lookup.
            return nullptr;
    }
}

}  // namespace

std::string winhttp_error_text(DWORD code) {
    // The base is 12000, so 12002 goes on to the WinHTTP lookup, while a socket code such as 10060
    // leaves here.
    if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_BASE + 999) return host::os_error_text(code);
    wchar_t buffer[1024];
    // No arguments are passed, so inserts such as %1 must stay unexpanded. The module handle is
    // borrowed and needs no release.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, buffer,
                               static_cast<DWORD>(std::size(buffer)), nullptr);
    // Zero also covers a message too long for the buffer.
    if (n == 0) {
        if (const char* text = known_text(code)) return host::compose_os_error(text, code);
        return host::os_error_text(code);
    }
    while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) --n;
    // A message of "abc\r\n" arrives with n = 5 and is cut to 3, which keeps the code on the same
    // line as the text.
    return host::compose_os_error(host::win::narrow(std::wstring_view(buffer, n)), code);
}

Result<InternetHandle> open_session(const std::string& user_agent, DWORD flags) {
    const std::wstring agent = host::win::widen(user_agent);
    // Points into `agent`, which must outlive both attempts below.
    const wchar_t* agent_or_none = agent.empty() ? nullptr : agent.c_str();
    // The automatic setting (Windows 8.1 on) adds proxy auto-discovery to the
    // system's proxy configuration; older systems refuse it.
    HINTERNET session = ::WinHttpOpen(agent_or_none, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags);
    // Any failure leads to the second attempt, whose error code is then the one reported.
    if (session == nullptr) {
        session = ::WinHttpOpen(agent_or_none, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, flags);
    }
    if (session == nullptr) return fail("cannot start WinHTTP: " + winhttp_error_text(::GetLastError()));
    return InternetHandle(session);
}

}  // namespace tarnevo::net::win
