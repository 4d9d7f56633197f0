/*
 * Rewrites a request in place for its next hop and, separately, judges whether a hop may be made.
 * Status decides the method and body, a change of origin decides the credentials: a 307 POST to
 * another host keeps its body but loses its Authorization. The rewrite checks neither the status
 * nor the hop, so that is left to the caller.
 */
#include "net/redirect.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace tarnevo::net {

namespace {

template <class Names>
void drop_headers(HttpHeaders& headers, const Names& names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            return equals_ignoring_ascii_case(header.first, name);
        });
    });
}

constexpr std::array<std::string_view, 2> CONTENT_HEADERS = {"content-type", "content-length"};
constexpr std::array<std::string_view, 2> STANDARD_CREDENTIALS = {"authorization", "cookie"};

}  // namespace

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void redirect_request(HttpRequest& request, unsigned status, const Url& from, const Url& to) {
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.clear();
        // With the body gone, a kept Content-Length would announce bytes that never come.
        drop_headers(request.headers, CONTENT_HEADERS);
    }
    if (to.origin() != from.origin()) {
        drop_headers(request.headers, STANDARD_CREDENTIALS);
        drop_headers(request.headers, request.credential_headers);
    }
    request.url = to.text();
}

Status check_secure_hop(const Url* from, const Url& to) {
    if (to.https) return {};
    if (from && from->https) return fail("redirect from https to plain http refused: " + to.text());
    if (!is_loopback_host(to.host)) {
        return fail("plain http to " + to.authority(true) + " refused: https is required");
    }
    return {};
}

}  // namespace tarnevo::net
