#pragma once
// Signing the desk in from the local UI.

#include "api/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnevo::api {

// Every member required; blank café and desk ids keep the configured ones.
struct KeyLoginReq {
    std::string api_url;
    std::string api_key;
    std::string cafe_id;
    std::string desk_id;

    static constexpr std::string_view json_name = "KeyLoginReq";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("api_key", self.api_key);
        v("cafe_id", self.cafe_id);
        v("desk_id", self.desk_id);
    }
};

// POST /local/login/key: the API-key sign-in; 200 with the state after it,
// or 400 with the sign-in's own error text.
boost::asio::awaitable<Response> handle_key_login(const HandlerState& st, const IncomingRequest& in,
                                                  KeyLoginReq req);

}  // namespace tarnevo::api
