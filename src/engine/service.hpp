#pragma once
// The desk's plain HTTP calls to the service: the reachability check, the
// API-key sign-in, the café status refresh, and the loop that keeps the
// status fresh.

#include "base/result.hpp"
#include "json/value.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tarnevo::engine {

// Names the service in status texts; never taken from the configured URL.
inline constexpr std::string_view SERVICE_HOST_NAME = "tarnevo.studio";
// How the service's API keys begin.
inline constexpr std::string_view SERVICE_API_KEY_PREFIX = "tarnevo_sk";
inline constexpr std::chrono::seconds STATUS_POLL_PERIOD{8};

// The configured base URL without its trailing slashes.
std::string service_base(std::string_view api_url);
// A base URL as a person or a peer gave it: trimmed, then without its
// trailing slashes, its scheme in lower case (the master session's address
// is derived from the lower-case spellings alone). Sign-ins store it so, and
// adverts are compared so.
std::string normalized_service_url(std::string_view api_url);

// The one rule for a service address from outside (a sign-in, a session
// handed over, a LAN advert, the installer's option): its normalised form
// when that is a base URL (net::is_base_url); else the refusal, worded as
// the HTTP client refuses a URL that does not parse, "Cannot reach {}:
// invalid URL: {}" with the normalised form twice.
Result<std::string> service_url_from(std::string_view api_url);

// "503 Service Unavailable": the code and its registered reason phrase;
// "<unknown status code>" stands in for the phrase of a code without one.
std::string status_with_reason(unsigned status);

// True when the service answers its health route with 2xx; records the
// internet fields of the state either way.
boost::asio::awaitable<bool> check_internet(AppState& state);

// Verifies the key against the service, then stores the sign-in, saves it,
// switches the engine on, refreshes the status and wakes the master session.
boost::asio::awaitable<Status> sign_in_with_api_key(AppState& state, std::string api_url, std::string api_key,
                                                    std::string cafe_id, std::string desk_id);

// Whose API-key sign-in it is. The owner's replaces whatever is in force. A
// LAN pairing's is stored only if the desk is still signed out once the key
// is verified: the owner may have signed in while the check ran.
enum class KeySignInBy { owner, lan_pairing };

// How an API-key sign-in ended, for a caller that acts on why it failed.
enum class KeySignInEnd {
    signed_in,
    failed,        // no usable key, or no answer from the service
    key_rejected,  // the service answered the key with a status outside 2xx
    superseded,    // a pairing's verified key, dropped: the desk had signed in meanwhile
};
struct KeySignIn {
    KeySignInEnd end = KeySignInEnd::signed_in;
    std::string error;  // the sign-in's text when it failed or the key was rejected
};
boost::asio::awaitable<KeySignIn> api_key_sign_in(AppState& state, KeySignInBy by, std::string api_url,
                                                  std::string api_key, std::string cafe_id,
                                                  std::string desk_id);

// Signs in with the account's e-mail address and password; the session the
// service hands out becomes the token. Then as for the API key.
boost::asio::awaitable<Status> sign_in_with_email(AppState& state, std::string api_url, std::string email,
                                                  std::string password, std::string cafe_id,
                                                  std::string desk_id);

// Adopts a session token the service's web application already holds,
// unchecked. Quiet when that session is already in force and connected:
// the configuration changes in memory only and nothing reconnects.
boost::asio::awaitable<Status> sync_studio_session(AppState& state, std::string api_url, std::string session,
                                                   std::string email);

// The two-factor refusal of an e-mail sign-in.
std::string two_factor_refusal();

// Brings the café's balances and desk counts in; every failure is quiet.
boost::asio::awaitable<void> refresh_cafe_status(AppState& state);

// Check, refresh when reachable, then 8 s from the end of that, for ever.
boost::asio::awaitable<void> status_poll_loop(std::shared_ptr<AppState> state);

// The members of a status answer, applied in their fixed order. Exposed for tests.
void apply_cafe_status(StateInner& inner, const json::Value& status);
void apply_credits_balance(StateInner& inner, const json::Value& balance);

}  // namespace tarnevo::engine
