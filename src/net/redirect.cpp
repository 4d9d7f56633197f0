#include "net/redirect.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace tarnevo::net {

namespace {

void drop_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view name) { return boost::beast::iequals(header.first, name); });
    });
}

}  // namespace

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void redirect_request(HttpRequest& request, unsigned status, const Url& from, const Url& to) {
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.clear();
        drop_headers(request.headers, {"content-type", "content-length"});
    }
    if (to.origin() != from.origin())
        drop_headers(request.headers, {"authorization", "cookie", "x-tarnevo-cas-auth"});
    request.url = to.text();
}

}  // namespace tarnevo::net
