#include "net/http_client.hpp"

#include "base/text.hpp"

namespace tarnevo::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace tarnevo::net
