#pragma once
// Starting and stopping this desk's LAN pairing advert.

#include "api/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnevo::api {

inline constexpr std::uint64_t DEFAULT_ADVERT_SECS = 600;

// Only `fleet_key` is required; none of the members may be null.
struct LanAdvertiseReq {
    json::Omittable<std::string> api_url;
    json::Omittable<std::string> cafe_id;
    std::string fleet_key;
    json::Omittable<std::uint64_t> duration_secs{DEFAULT_ADVERT_SECS};

    static constexpr std::string_view json_name = "LanAdvertiseReq";
    static constexpr std::size_t min_array_len = 3;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("cafe_id", self.cafe_id);
        v("fleet_key", self.fleet_key);
        v("duration_secs", self.duration_secs);
    }
};

// POST /local/lan/advertise: {"expires_at","ok","state"}, or 400.
boost::asio::awaitable<Response> handle_lan_advertise(const HandlerState& st, const IncomingRequest& in,
                                                      LanAdvertiseReq req);
// POST /local/lan/stop: the state after the advert is gone.
boost::asio::awaitable<Response> handle_lan_stop(const HandlerState& st, const IncomingRequest& in);

}  // namespace tarnevo::api
