#pragma once

#include "base/version.hpp"

#include <chrono>
#include <string>

namespace tarnevo::net {

// Settings of the one HTTP client every request goes through.
struct HttpClientSettings {
    std::string user_agent = "TarnevoCafeClient/" + std::string(CLIENT_VERSION);
    std::chrono::seconds connect_timeout{8};
    std::chrono::seconds request_timeout{30};
};

}  // namespace tarnevo::net
