#pragma once
// The reason phrases of the IANA HTTP Status Code Registry.

#include <string_view>

namespace tarnevo::net {

// The registered phrase of `status` (RFC 9110's wording: 413 "Content Too
// Large", 422 "Unprocessable Content"), or empty for a code the registry does
// not assign: unassigned codes, the unused 306 and 418, temporary entries,
// and private codes such as nginx's 444 and 499 or the 599 of some proxies.
std::string_view reason_phrase(unsigned status);

}  // namespace tarnevo::net
