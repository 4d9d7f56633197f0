#pragma once
// Signing the desk in from the local UI.

#include "api/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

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

struct EmailLoginReq {
    std::string api_url;
    std::string email;
    std::string password;
    std::string cafe_id;
    std::string desk_id;

    static constexpr std::string_view json_name = "EmailLoginReq";
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("email", self.email);
        v("password", self.password);
        v("cafe_id", self.cafe_id);
        v("desk_id", self.desk_id);
    }
};

// A blank `api_url` or `email` keeps the configured one; `email` may be left out.
struct SessionSyncReq {
    std::string api_url;
    std::string session;
    json::Omittable<std::string> email;

    static constexpr std::string_view json_name = "SessionSyncReq";
    static constexpr std::size_t min_array_len = 2;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("session", self.session);
        v("email", self.email);
    }
};

// POST /local/login/key: the API-key sign-in; 200 with the state after it,
// or 400 with the sign-in's own error text.
boost::asio::awaitable<Response> handle_key_login(const HandlerState& st, const IncomingRequest& in,
                                                  KeyLoginReq req);
// POST /local/login/email: the e-mail and password sign-in.
boost::asio::awaitable<Response> handle_email_login(const HandlerState& st, const IncomingRequest& in,
                                                    EmailLoginReq req);
// POST /local/session: adopts the web application's session.
boost::asio::awaitable<Response> handle_session_sync(const HandlerState& st, const IncomingRequest& in,
                                                     SessionSyncReq req);

}  // namespace tarnevo::api
