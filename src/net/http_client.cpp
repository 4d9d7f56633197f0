#include "net/http_client.hpp"

#include <boost/beast/core/string.hpp>

namespace tarnevo::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace tarnevo::net
