/*
 * Looks up response headers and checks request headers with plain scans over the header list.
 */
#include "net/http_client.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace tarnevo::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

bool breaks_header_line(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would otherwise be negative and count as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

Status check_request_headers(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find(':') != std::string::npos || breaks_header_line(name) ||
            breaks_header_line(value)) {
            // Names the header but not its value, which may be a credential.
            return fail("invalid request header \"" + name + "\"");
        }
    }
    return {};
}

}  // namespace tarnevo::net
