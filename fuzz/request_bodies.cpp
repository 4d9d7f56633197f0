// Feeds arbitrary bodies to the decoding of every request record: the local
// API's JSON bodies as its router decodes them, and the configuration file.
// The first byte picks the record; the rest is the body. A refusal must be
// valid UTF-8 text (it is sent as such); a record that decodes must write
// back to text that decodes to the same record; settings applied to a
// configuration must leave one that saves and loads unchanged.
#include "check.hpp"

#include "api/control.hpp"
#include "api/sign_in.hpp"
#include "base/text.hpp"
#include "engine/service.hpp"
#include "json/record.hpp"
#include "state/config.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace api = tarnevo::api;
namespace json = tarnevo::json;
namespace http = boost::beast::http;
using tarnevo::ClientConfig;

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The record the router hands its handler, or none after checking the refusal.
template <class Record>
std::optional<Record> decode_body(std::string_view body) {
    tarnevo::net::IncomingRequest in;
    in.message.method(http::verb::post);
    in.message.set(http::field::content_type, "application/json");
    in.message.body() = std::string(body);
    auto decoded = api::decode_json_body<Record>(in);
    if (auto* refusal = std::get_if<api::Response>(&decoded)) {
        const unsigned status = refusal->result_int();
        FUZZ_CHECK(status == 400 || status == 422);
        FUZZ_CHECK(tarnevo::is_valid_utf8(refusal->body()));
        return std::nullopt;
    }
    Record record = std::move(std::get<Record>(decoded));
    const std::string text = json::to_compact(record);
    FUZZ_CHECK(tarnevo::is_valid_utf8(text));
    const auto again = json::decode_record<Record>(text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(json::to_compact(again.value()) == text);
    return record;
}

// What the configuration file holds after a save reads back as it was.
void check_saves_and_loads(const ClientConfig& config) {
    const auto loaded = json::decode_record<ClientConfig>(json::to_pretty(config));
    FUZZ_CHECK(loaded.ok());
    FUZZ_CHECK(loaded.value() == config);
}

void settings(std::string_view body) {
    const auto request = decode_body<api::SettingsReq>(body);
    if (!request) return;
    // Made once: a fresh configuration draws a random master id.
    static const ClientConfig fresh = tarnevo::default_config("DESK-07", "/usr/bin/blender");
    ClientConfig config = fresh;
    (void)api::apply_settings(config, *request);
    for (const std::string& id : {config.cafe_id, config.desk_id}) {
        FUZZ_CHECK(!id.empty() && id.size() <= 32);
        FUZZ_CHECK(std::all_of(id.begin(), id.end(), is_id_char));
    }
    FUZZ_CHECK(config.idle_threshold_secs >= 10 && config.idle_threshold_secs <= 3600);
    FUZZ_CHECK(config.ceiling_w >= 100 && config.ceiling_w <= 50000);
    check_saves_and_loads(config);
}

// The base every sign-in makes of the address it is given.
void check_service_base(std::string_view api_url) {
    const std::string base = tarnevo::engine::service_base(tarnevo::trim_unicode_ws(api_url));
    FUZZ_CHECK(base.empty() || base.back() != '/');
    FUZZ_CHECK(tarnevo::is_valid_utf8(base));
}

// A trimmed text goes to the service or into config.json: trimming must not
// cut a character in two.
void check_trims_whole(std::string_view text) {
    FUZZ_CHECK(tarnevo::is_valid_utf8(tarnevo::trim_unicode_ws(text)));
}

void key_login(std::string_view body) {
    const auto request = decode_body<api::KeyLoginReq>(body);
    if (!request) return;
    check_service_base(request->api_url);
}

void email_login(std::string_view body) {
    const auto request = decode_body<api::EmailLoginReq>(body);
    if (!request) return;
    check_service_base(request->api_url);
    check_trims_whole(request->email);
}

void session_sync(std::string_view body) {
    const auto request = decode_body<api::SessionSyncReq>(body);
    if (!request) return;
    check_service_base(request->api_url);
    check_trims_whole(request->session);
    check_trims_whole(request->email.value);
}

void config_file(std::string_view text) {
    const auto decoded = json::decode_record<ClientConfig>(text);
    if (!decoded) {
        FUZZ_CHECK(tarnevo::is_valid_utf8(decoded.error().reason));
        return;
    }
    check_saves_and_loads(decoded.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            (void)decode_body<api::ToggleReq>(body);
            break;
        case 1:
            settings(body);
            break;
        case 2:
            key_login(body);
            break;
        case 3:
            config_file(body);
            break;
        case 4:
            email_login(body);
            break;
        default:
            session_sync(body);
            break;
    }
    return 0;
}
