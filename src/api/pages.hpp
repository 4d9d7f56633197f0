#pragma once
// The pages the client serves (the boot page and the dashboard) and its icon.
// The pages take the UI token from the query string, as the window that
// opens them has no other way to carry it.

#include "api/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnevo::api {

inline constexpr std::string_view PAGE_REFUSAL = "Open Tarnevo Cafe Client via the desktop app.";

// "+" as a blank, "%" and two hex digits as a byte, anything else as it
// stands; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);

// The `token` of a page's query string (none when absent), or the reason
// the query does not decode: a second `token`.
Result<std::optional<std::string>> extract_boot_query(std::string_view query);

// GET /boot and GET /: the page with its token (and the boot page's version)
// filled in; 403 without the right token.
boost::asio::awaitable<Response> serve_boot_page(const HandlerState& st, const IncomingRequest& in);
boost::asio::awaitable<Response> serve_dashboard_page(const HandlerState& st, const IncomingRequest& in);
// GET /favicon.ico: needs no token.
boost::asio::awaitable<Response> serve_favicon(const HandlerState& st, const IncomingRequest& in);

}  // namespace tarnevo::api
