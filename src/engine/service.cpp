/*
 * Signs the desk in to the service with an API key, an email and password or a session handed over
 * by the web application, and keeps its online state and balances current. The first two ask the
 * service before they store anything; a handed-over session is stored unasked. New credentials go
 * into state.inner under state.mutex, and finish_sign_in then saves them, fetches the figures and
 * wakes the waiting session. Requests copy what they need under the mutex, release it, await the
 * answer and lock again to write. Keep it that way: no co_await here runs with the mutex held.
 */
#include "engine/service.hpp"

#include "base/sleep.hpp"
#include "base/text.hpp"
#include "engine/protocol.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"
#include "net/status_reason.hpp"
#include "net/url.hpp"
#include "state/config.hpp"

#include <algorithm>
#include <limits>

namespace tarnevo::engine {

namespace asio = boost::asio;

namespace {

// The token goes into the header unchanged, so the sign-ins below refuse one that
// net::breaks_header_line flags before they send or store it.
net::HttpRequest authorized_get(std::string url, const std::string& token) {
    net::HttpRequest request;
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

// An integer that fits a signed 64-bit value; fractions and exponents do not count.
std::optional<std::int64_t> read_i64(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr) return std::nullopt;
    // A number held as unsigned counts too while it fits, so the cast cannot change it:
    // 9223372036854775807 passes, 9223372036854775808 yields none.
    if (member->is_i64()) return member->as_i64();
    if (member->is_u64() &&
        member->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(member->as_u64());
    }
    return std::nullopt;
}

// The JSON body of a 2xx answer, or none for anything else.
std::optional<json::Value> json_answer(const Result<net::HttpResponse>& response) {
    // The failed request is ruled out first because the later tests read through the response. A
    // 2xx status is not enough by itself: the body can still have failed while it was being read.
    if (!response || !net::is_2xx(response->status) || response->body_error) return std::nullopt;
    auto parsed = json::parse(response->body);
    if (!parsed) return std::nullopt;
    return std::move(parsed.value());
}

// A café or desk id the sign-in names replaces the configured one; a blank one keeps it.
void apply_requested_ids(ClientConfig& config, std::string_view cafe_id, std::string_view desk_id) {
    // Blankness is judged on the trimmed text, so an id of spaces leaves the configured one alone
    // instead of putting the default in its place.
    if (!trim_unicode_ws(cafe_id).empty()) config.cafe_id = sanitize_id_or_default(cafe_id, DEFAULT_CAFE_ID);
    if (!trim_unicode_ws(desk_id).empty()) config.desk_id = sanitize_id_or_default(desk_id, DEFAULT_DESK_ID);
}

}  // namespace

// Callers append paths that begin with a slash, so every trailing slash goes: "a//" becomes "a",
// and "/" becomes empty.
std::string service_base(std::string_view api_url) {
    while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
    return std::string(api_url);
}

std::string normalized_service_url(std::string_view api_url) {
    // Trimming comes before the slashes are stripped; otherwise the space in "a/ " would hide the
    // slash and leave it in place.
    std::string base = service_base(trim_unicode_ws(api_url));
    // RFC 3986: a scheme is an ASCII letter, then letters, digits, '+', '-'
    // or '.', ended by the first ':'.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto in_scheme = [&letter](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    // Without a ':' find yields npos and substr the whole text, so the size test below fails and
    // the address stays as it is.
    const std::string_view scheme = std::string_view(base).substr(0, base.find(':'));
    if (scheme.size() < base.size() && !scheme.empty() && letter(scheme.front()) &&
        std::all_of(scheme.begin(), scheme.end(), in_scheme)) {
        // Only the scheme is lowered, since a path may depend on its case. `scheme` points into
        // `base`, so ascii_lower builds its own string before replace writes over those
        // characters.
        base.replace(0, scheme.size(), ascii_lower(scheme));
    }
    return base;
}

// On success this yields the normalised address, which the sign-ins both send to and store, so the
// address that was checked is the one used later. The failure text is ready to be shown as it is.
Result<std::string> service_url_from(std::string_view api_url) {
    const std::string base = normalized_service_url(api_url);
    if (!net::is_base_url(base)) return fail("Cannot reach " + base + ": invalid URL: " + base);
    return base;
}

std::string status_with_reason(unsigned status) {
    const std::string_view phrase = net::reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// Sends a HEAD request to the health path, as the status alone decides. Each outcome writes the
// online flag, the latency and the error together under one lock, so a reader holding the mutex
// never sees an old latency beside a new failure.
asio::awaitable<bool> check_internet(AppState& state) {
    net::HttpRequest request;
    {
        std::lock_guard lock(state.mutex);
        request.url = service_base(state.inner.config.api_url) + "/api/health";
    }
    request.head_only = true;
    // The steady clock keeps the latency right when the system time is changed during the request.
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await state.http_client->request(std::move(request));
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    std::lock_guard lock(state.mutex);
    StateInner& inner = state.inner;
    if (!response) {
        inner.internet_online = false;
        inner.internet_latency_ms.reset();
        inner.internet_error = "Internet required \u2014 cannot reach " + std::string(SERVICE_HOST_NAME) +
                               " (" + response.error() + ")";
        co_return false;
    }
    if (!net::is_2xx(response->status)) {
        inner.internet_online = false;
        inner.internet_latency_ms.reset();
        inner.internet_error = "Server returned HTTP " + status_with_reason(response->status);
        co_return false;
    }
    inner.internet_online = true;
    inner.internet_latency_ms = static_cast<std::uint64_t>(latency.count());
    inner.internet_error.reset();
    co_return true;
}

namespace {

// What every sign-in does once the new credentials stand in the
// configuration: save them, switch the engine on, say so, bring the café's
// figures in and make the master session reconnect with them.
asio::awaitable<void> finish_sign_in(AppState& state, std::string message) {
    // Callers must have released state.mutex, because refresh_cafe_status takes it again and
    // awaits the service. That refresh reports no failure, so the wake at the end follows even
    // when the figures could not be fetched.
    save_config(state);
    state.engine_enabled = true;
    append_log(state, "ok", std::move(message));
    co_await refresh_cafe_status(state);
    state.wake.notify_all();
}

// What a verified API key changes, written under the main mutex.
void store_api_key_sign_in(StateInner& inner, const std::string& base, const std::string& key,
                           std::string_view cafe_id, std::string_view desk_id) {
    ClientConfig& config = inner.config;
    config.api_url = base;
    config.auth_token = key;
    config.auth_mode = "api_key";
    // The placeholder only fills a gap: an email already known stays, and the status answer
    // fetched right after may replace either one.
    if (config.email.empty()) config.email = "API Key Session";
    apply_requested_ids(config, cafe_id, desk_id);
    inner.internet_online = true;
    inner.ws_error.reset();
}

}  // namespace

asio::awaitable<Status> sign_in_with_api_key(AppState& state, std::string api_url, std::string api_key,
                                             std::string cafe_id, std::string desk_id) {
    // For the owner the superseded end cannot occur, as only a LAN pairing gives way to an
    // existing token. Every other end than signed_in therefore carries an error text to pass on.
    KeySignIn outcome = co_await api_key_sign_in(state, KeySignInBy::owner, std::move(api_url),
                                                 std::move(api_key), std::move(cafe_id), std::move(desk_id));
    if (outcome.end != KeySignInEnd::signed_in) co_return fail(std::move(outcome.error));
    co_return Status{};
}

// The key is proved by reading the credit balance with it; the balance in the answer is not used.
// State is left untouched until a 2xx answer has come.
asio::awaitable<KeySignIn> api_key_sign_in(AppState& state, KeySignInBy by, std::string api_url,
                                           std::string api_key, std::string cafe_id, std::string desk_id) {
    const std::string key(trim_unicode_ws(api_key));
    if (key.empty()) co_return KeySignIn{KeySignInEnd::failed, "API key is required"};
    // The key goes into a header now and into every request once signed in.
    if (net::breaks_header_line(key))
        co_return KeySignIn{KeySignInEnd::failed, "API key contains invalid characters"};
    // The key goes to this address now, and every later call follows it.
    Result<std::string> service = service_url_from(api_url);
    if (!service) co_return KeySignIn{KeySignInEnd::failed, service.error()};
    const std::string& base = service.value();

    // Requests are named before they go into a coroutine call: GCC 12 copies
    // a temporary argument of a coroutine bytewise.
    net::HttpRequest verify = authorized_get(base + "/v1/credits/balance", key);
    auto response = co_await state.http_client->request(std::move(verify));
    if (!response)
        co_return KeySignIn{KeySignInEnd::failed, "Cannot reach " + base + ": " + response.error()};
    // Any answer outside 2xx counts as a rejected key, a 503 as much as a 401, while no answer at
    // all ends as failed. Callers can tell the two apart by the end.
    if (!net::is_2xx(response->status)) {
        co_return KeySignIn{KeySignInEnd::key_rejected,
                            "API key rejected by server (HTTP " + std::to_string(response->status) + ")"};
    }
    // The result is carried out of the locked block so that the mutex is free again before
    // finish_sign_in, which locks it itself.
    bool superseded = false;
    {
        std::lock_guard lock(state.mutex);
        // Checked under the lock that writes the sign-in, so that no sign-in
        // of the owner's can land between the check and the writes.
        superseded = by == KeySignInBy::lan_pairing && !state.inner.config.auth_token.empty();
        if (!superseded) store_api_key_sign_in(state.inner, base, key, cafe_id, desk_id);
    }
    if (superseded) co_return KeySignIn{KeySignInEnd::superseded, {}};
    co_await finish_sign_in(
        state, "API key verified against " + std::string(SERVICE_HOST_NAME) + ". Connecting desk\u2026");
    // The default end has to be signed_in, since sign_in_with_api_key takes anything else for a
    // failure.
    co_return KeySignIn{};
}

std::string two_factor_refusal() {
    return "2FA is enabled on this account \u2014 please sign in using an API Key (" +
           std::string(SERVICE_API_KEY_PREFIX) + "...) from Studio -> API keys.";
}

// Exchanges the email and password for a session token and stores that token; the password is not
// written to the configuration. Every refusal returns before the locked block, so a failed attempt
// leaves the earlier sign-in in force.
asio::awaitable<Status> sign_in_with_email(AppState& state, std::string api_url, std::string email,
                                           std::string password, std::string cafe_id, std::string desk_id) {
    // The password goes to this address now, and every later call follows it.
    Result<std::string> service = service_url_from(api_url);
    if (!service) co_return fail(service.error());
    const std::string& base = service.value();
    json::Object credentials;
    // The email is trimmed, but the password is sent exactly as typed, because spaces can be part
    // of it.
    credentials.emplace("email", json::Value(trim_unicode_ws(email)));
    credentials.emplace("password", json::Value(password));
    net::HttpRequest login;
    login.method = "POST";
    login.url = base + "/api/auth/login";
    login.headers.emplace_back("Content-Type", "application/json");
    // "email" sorts before "password", the order the service expects.
    login.body = json::write_compact(json::Value(std::move(credentials)));
    auto response = co_await state.http_client->request(std::move(login));
    if (!response) co_return fail("Cannot reach " + base + ": " + response.error());
    if (response->body_error) co_return fail("Invalid server response: " + *response->body_error);
    // The body is parsed before the status is looked at, because a refusal explains itself there:
    // a 401 with "error" set to "Wrong password" becomes "HTTP 401: Wrong password". Without that
    // member the text ends in "Login failed".
    auto parsed = json::parse(response->body);
    if (!parsed) co_return fail("Invalid server response: " + parsed.error().reason);
    const json::Value& answer = parsed.value();
    if (!net::is_2xx(response->status)) {
        co_return fail("HTTP " + std::to_string(response->status) + ": " +
                       read_string(answer, "error").value_or("Login failed"));
    }
    // This comes before the token is read, so that an account with a second factor gets the advice
    // to use an API key and not a complaint about a missing token.
    const json::Value* mfa = answer.find("mfa_required");
    if (mfa != nullptr && mfa->is_bool() && mfa->as_bool()) co_return fail(two_factor_refusal());
    std::optional<std::string> session = read_string(answer, "session");
    if (!session) co_return fail("Missing session token in response");
    // The token goes into a header of every request once signed in.
    if (net::breaks_header_line(*session)) {
        co_return fail("Invalid server response: session token contains invalid characters");
    }
    // The service's own spelling of the email wins over the typed one. `email` may be moved from
    // here, so use `account` afterwards.
    std::string account = read_string(answer, "email").value_or(std::move(email));
    {
        std::lock_guard lock(state.mutex);
        ClientConfig& config = state.inner.config;
        config.api_url = base;
        config.auth_token = std::move(*session);
        config.auth_mode = "session";
        // Copied, not moved: the log message after the block still needs it.
        config.email = account;
        apply_requested_ids(config, cafe_id, desk_id);
        state.inner.internet_online = true;
        state.inner.ws_error.reset();
    }
    co_await finish_sign_in(state, "Signed in as " + account + ". Connecting desk to " +
                                       std::string(SERVICE_HOST_NAME) + "\u2026");
    co_return Status{};
}

asio::awaitable<Status> sync_studio_session(AppState& state, std::string api_url, std::string session,
                                            std::string email) {
    // An address that is blank or only slashes comes out empty here, and the configured one then
    // stays in use.
    const std::string base = normalized_service_url(api_url);
    const std::string token(trim_unicode_ws(session));
    if (token.empty()) co_return fail("Session token is required");
    if (net::breaks_header_line(token)) co_return fail("Session token contains invalid characters");
    // The boot page hands the window, token and all, to this address: only a
    // web address may stand there, with nothing after its path that would
    // turn the hand-over's own path into a query or a fragment.
    if (!base.empty()) {
        Result<std::string> service = service_url_from(base);
        if (!service) co_return fail(service.error());
    }
    bool in_force = false;
    {
        std::lock_guard lock(state.mutex);
        StateInner& inner = state.inner;
        ClientConfig& config = inner.config;
        // Must be worked out before the writes below, after which the token and mode would always
        // match. The same token on a desk that is not connected does not count as in force, so
        // that call still goes through finish_sign_in and wakes the session.
        in_force = config.auth_token == token && config.auth_mode == "session" &&
                   inner.ws_state == WsState::connected;
        if (!base.empty()) config.api_url = base;
        config.auth_token = token;
        config.auth_mode = "session";
        const std::string_view account = trim_unicode_ws(email);
        if (!account.empty()) config.email = std::string(account);
        inner.internet_online = true;
        inner.ws_error.reset();
    }
    // The web application may call this as often as it likes: a session in
    // force is neither saved again nor reconnected.
    if (in_force) co_return Status{};
    co_await finish_sign_in(state, "Unified tarnevo studio session synced. Connecting desk\u2026");
    co_return Status{};
}

// The caller holds the main mutex. Email, balance and burst credit keep their old value when the
// answer lacks them, while the other four fall back to 0: an answer with only "microusd" 5 sets
// the balance to 5, keeps the email and burst credit, and clears the rest.
void apply_cafe_status(StateInner& inner, const json::Value& status) {
    if (auto email = read_string(status, "email")) inner.config.email = std::move(*email);
    if (auto balance = read_i64(status, "microusd")) inner.balance_microusd = *balance;
    if (auto burst = read_i64(status, "burst_credit")) inner.burst_credit = *burst;
    inner.withdrawable_microusd = read_i64(status, "withdrawable_microusd").value_or(0);
    inner.clearing_microusd = read_i64(status, "clearing_microusd").value_or(0);
    inner.my_desks_online = read_uint(status, "my_desks_online").value_or(0);
    inner.network_desks_online = read_uint(status, "network_desks_online").value_or(0);
}

// The balance answer is the fallback and is read for two figures only; the desk counts and the
// withdrawable and clearing sums stay as the last status left them.
void apply_credits_balance(StateInner& inner, const json::Value& balance) {
    if (auto microusd = read_i64(balance, "microusd")) inner.balance_microusd = *microusd;
    if (auto burst = read_i64(balance, "burst_credit")) inner.burst_credit = *burst;
}

// Tries the full café status first and asks for the plain balance only when that gives no usable
// JSON. If both fail, the figures on hand stay and nothing is reported.
asio::awaitable<void> refresh_cafe_status(AppState& state) {
    std::string base;
    std::string token;
    {
        std::lock_guard lock(state.mutex);
        base = service_base(state.inner.config.api_url);
        token = state.inner.config.auth_token;
    }
    // Without a token nobody is signed in, and both requests need one.
    if (token.empty()) co_return;

    net::HttpRequest status_request = authorized_get(base + "/v1/cafe/status", token);
    auto status_response = co_await state.http_client->request(std::move(status_request));
    if (auto status = json_answer(status_response)) {
        std::lock_guard lock(state.mutex);
        apply_cafe_status(state.inner, *status);
        co_return;
    }
    net::HttpRequest balance_request = authorized_get(base + "/v1/credits/balance", token);
    auto balance_response = co_await state.http_client->request(std::move(balance_request));
    auto balance = json_answer(balance_response);
    if (!balance) co_return;
    std::lock_guard lock(state.mutex);
    apply_credits_balance(state.inner, *balance);
}

// The shared pointer is taken by value so that the coroutine itself keeps the state alive: the
// loop has no exit of its own.
asio::awaitable<void> status_poll_loop(std::shared_ptr<AppState> state) {
    for (;;) {
        const bool online = co_await check_internet(*state);
        // While the service is out of reach the refresh is skipped, and the last known figures
        // remain.
        if (online) co_await refresh_cafe_status(*state);
        // The pause starts once the requests are done, so rounds never overlap and a slow answer
        // pushes the next check back.
        co_await sleep_for(STATUS_POLL_PERIOD);
    }
}

}  // namespace tarnevo::engine
