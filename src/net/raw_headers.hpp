#pragma once
// Response headers as a block of text (the status line, then one field per
// line), the form WinHTTP hands them over in.

#include "net/http_client.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnevo::net {

// Name/value pairs in their order. The status line, blank lines and lines
// without a colon are skipped; values lose surrounding blanks; a line that
// starts with a blank continues the previous value.
HttpHeaders parse_raw_headers(std::string_view block);

// The body length a Content-Length value announces: decimal digits only, at
// most 19 of them so that any such value fits; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace tarnevo::net
