#pragma once
// Response headers as a block of text (the status line, then one field per
// line), the form WinHTTP hands them over in.

#include "net/http_client.hpp"

#include <string_view>

namespace tarnevo::net {

// Name/value pairs in their order. The status line, blank lines and lines
// without a colon are skipped; values lose surrounding blanks; a line that
// starts with a blank continues the previous value.
HttpHeaders parse_raw_headers(std::string_view block);

}  // namespace tarnevo::net
