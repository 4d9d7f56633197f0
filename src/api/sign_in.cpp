/*
 * Signs the desk in through one of three engine routines, chosen by the request's route. Each
 * handler wraps its routine and the request's fields in a lambda and passes it to a shared
 * coroutine. That coroutine calls the lambda only once the local token is accepted, so a refused
 * request leaves its fields unmoved and starts no sign-in.
 */
#include "api/sign_in.hpp"

#include "api/control.hpp"
#include "engine/service.hpp"

namespace tarnevo::api {

namespace {

// The shape every sign-in route shares: the token first, then the routine,
// then the state after it or the routine's own error text.
template <class SignIn>
boost::asio::awaitable<Response> sign_in_reply(const HandlerState& st, const IncomingRequest& in,
                                               SignIn sign_in) {
    if (auto refused = check_local_token(*st.auth, in.message)) co_return std::move(*refused);
    // The callable was taken by value, so it lives in this coroutine's frame for as long as the
    // sign-in is suspended.
    Status signed_in = co_await sign_in(*st.app);
    if (!signed_in) co_return error_reply(http::status::bad_request, signed_in.error());
    co_return ok_state_reply(*st.app);
}

}  // namespace

boost::asio::awaitable<Response> handle_key_login(const HandlerState& st, const IncomingRequest& in,
                                                  KeyLoginReq req) {
    // The lambda refers to `req` in this handler's frame, and awaiting here keeps that frame alive
    // until the sign-in ends. The fields are moved out, so the lambda may be called only once.
    co_return co_await sign_in_reply(st, in, [&req](AppState& app) {
        return engine::sign_in_with_api_key(app, std::move(req.api_url), std::move(req.api_key),
                                            std::move(req.cafe_id), std::move(req.desk_id));
    });
}

boost::asio::awaitable<Response> handle_email_login(const HandlerState& st, const IncomingRequest& in,
                                                    EmailLoginReq req) {
    co_return co_await sign_in_reply(st, in, [&req](AppState& app) {
        return engine::sign_in_with_email(app, std::move(req.api_url), std::move(req.email),
                                          std::move(req.password), std::move(req.cafe_id),
                                          std::move(req.desk_id));
    });
}

boost::asio::awaitable<Response> handle_session_sync(const HandlerState& st, const IncomingRequest& in,
                                                     SessionSyncReq req) {
    co_return co_await sign_in_reply(st, in, [&req](AppState& app) {
        // Only the email's `value` is passed on, so the routine is not told whether the member was
        // sent or left out.
        return engine::sync_studio_session(app, std::move(req.api_url), std::move(req.session),
                                           std::move(req.email.value));
    });
}

}  // namespace tarnevo::api
