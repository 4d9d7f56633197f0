#include "api/sign_in.hpp"

#include "api/control.hpp"
#include "engine/service.hpp"

namespace tarnevo::api {

boost::asio::awaitable<Response> handle_key_login(const HandlerState& st, const IncomingRequest& in,
                                                  KeyLoginReq req) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    AppState& app = *st.app;
    Status signed_in = co_await engine::sign_in_with_api_key(
        app, std::move(req.api_url), std::move(req.api_key), std::move(req.cafe_id), std::move(req.desk_id));
    if (!signed_in) co_return error_reply(http::status::bad_request, signed_in.error());
    co_return ok_state_reply(app);
}

}  // namespace tarnevo::api
