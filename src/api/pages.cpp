/*
 * Serves two HTML pages and an icon from data embedded in the client. For a page, the query string
 * is split and decoded, its token is compared with the one in the handler state, and on a match
 * the token is written into a copy of the page. A missing or wrong token gives 403, and a query
 * that does not decode gives 400. Page replies of each kind pass through the step that adds the
 * no-store and nosniff headers, while the icon goes out without it.
 */
#include "api/pages.hpp"

#include "api/embedded.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace tarnevo::api {

namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search resumes behind the inserted value, so a value that contains the placeholder is
    // not expanded again. The placeholder must not be empty: it would match at every position and
    // the loop would never end.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

Response typed_reply(http::status status, std::string_view content_type, std::string body) {
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    Response r{status, 11};
    r.set(http::field::content_type, content_type);
    r.body() = std::move(body);
    return r;
}

// A page holds the token inline, so no copy of it may stay in the browser's
// cache on disk; and neither it nor its refusal is to be read as anything
// but what it says it is.
Response uncached(Response r) {
    r.set(http::field::cache_control, "no-store");
    r.set("X-Content-Type-Options", "nosniff");
    return r;
}

// The page with its token filled in, or the refusal to answer instead.
Response filled_page(const HandlerState& st, const IncomingRequest& in, std::string_view page,
                     bool with_version) {
    const std::string_view target = in.message.target();
    const std::size_t question = target.find('?');
    auto query = extract_boot_query(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!query)
        return body_refusal(http::status::bad_request, "Failed to deserialize query string", query.error());
    const std::optional<std::string>& token = *query;
    // A missing token and a wrong one get the same reply, so the answer does not tell them apart.
    if (!token || !equal_constant_time(*token, st.auth->token)) {
        return text_reply(http::status::forbidden, std::string(PAGE_REFUSAL));
    }
    std::string filled(page);
    replace_all(filled, "__LOCAL_TOKEN__", *token);
    if (with_version) replace_all(filled, "__VERSION__", CLIENT_VERSION);
    return typed_reply(http::status::ok, "text/html; charset=utf-8", std::move(filled));
}

Response page_reply(const HandlerState& st, const IncomingRequest& in, std::string_view page,
                    bool with_version) {
    return uncached(filled_page(st, in, page, with_version));
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // Both digits must be there: in "a%4" the "%" at index 1 fails 1 + 2 < 3 and is copied
            // as it stands. "%41" gives 4 * 16 + 1 = 65, the byte "A", and the index then skips
            // the two digits.
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked over the whole result, because one character may be spread over several
    // escapes, as in "%C3%A9".
    return utf8_lossy(bytes);
}

Result<std::optional<std::string>> extract_boot_query(std::string_view query) {
    std::optional<std::string> token;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        // Pieces are cut out before decoding, so an escaped "&" or "=" stays part of its value:
        // "a=1&token=x%26y" gives "x&y".
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (form_decode(piece.substr(0, eq)) != "token") continue;
        if (token) return fail("duplicate field `token`");
        // A bare "token" without "=" counts as present with an empty value, so a second one after
        // it is still a duplicate.
        token = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
    return token;
}

boost::asio::awaitable<Response> serve_boot_page(const HandlerState& st, const IncomingRequest& in) {
    co_return page_reply(st, in, embedded::BOOT_PAGE, true);
}

boost::asio::awaitable<Response> serve_dashboard_page(const HandlerState& st, const IncomingRequest& in) {
    co_return page_reply(st, in, embedded::DASHBOARD_PAGE, false);
}

boost::asio::awaitable<Response> serve_favicon(const HandlerState&, const IncomingRequest&) {
    co_return typed_reply(http::status::ok, "image/x-icon", std::string(embedded::FAVICON_ICO));
}

}  // namespace tarnevo::api
