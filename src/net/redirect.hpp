#pragma once
// What a request becomes when an answer sends it elsewhere. Both clients
// follow redirects themselves, so one rule holds on every platform.

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace tarnevo::net {

inline constexpr int MAX_REDIRECTS = 10;

// 301, 302, 303, 307 and 308.
bool is_redirect(unsigned status);

// As browsers do: 303 always, and 301/302 after a POST, turn into a GET
// without a body (a HEAD stays a HEAD). Credentials meant for one origin
// (Authorization, Cookie and the request's `credential_headers`) do not
// follow a redirect to another. `request.url` becomes `to`.
void redirect_request(HttpRequest& request, unsigned status, const Url& from, const Url& to);

// Whether a `secure_only` request may go to `to`: first (no `from`) or by a
// redirect from `from`. Fails with the reason otherwise.
Status check_secure_hop(const Url* from, const Url& to);

}  // namespace tarnevo::net
