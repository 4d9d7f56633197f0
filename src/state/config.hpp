#pragma once
// The persisted configuration (config.json in the data folder).

#include "state/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo {

struct AppState;

inline constexpr std::string_view DEFAULT_API_URL = "https://tarnevo.studio";
inline constexpr std::string_view DEFAULT_CAFE_ID = "my-cafe";
inline constexpr std::string_view DEFAULT_DESK_ID = "DESK-01";
// Marks an auth_token that is stored protected; anything else is a plain token.
inline constexpr std::string_view PROTECTED_TOKEN_PREFIX = "enc:v1:";

struct ClientConfig {
    std::string api_url;
    std::string auth_token;
    std::string auth_mode;
    std::string email;
    std::string cafe_id;
    std::string desk_id;
    std::string master_id;
    std::string blender_path;
    std::uint64_t idle_threshold_secs = 180;
    bool dedicated_mode = false;
    std::uint32_t ceiling_w = 350;
    bool idle_fallback_enabled = true;
    std::optional<BenchmarkReport> benchmark;

    static constexpr std::string_view json_name = "ClientConfig";
    static constexpr std::size_t min_array_len = 12;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("api_url", self.api_url);
        v("auth_token", self.auth_token);
        v("auth_mode", self.auth_mode);
        v("email", self.email);
        v("cafe_id", self.cafe_id);
        v("desk_id", self.desk_id);
        v("master_id", self.master_id);
        v("blender_path", self.blender_path);
        v("idle_threshold_secs", self.idle_threshold_secs);
        v("dedicated_mode", self.dedicated_mode);
        v("ceiling_w", self.ceiling_w);
        v("idle_fallback_enabled", self.idle_fallback_enabled);
        v("benchmark", self.benchmark);
    }

    bool operator==(const ClientConfig&) const = default;
};

// A fresh configuration keeps fewer characters of the host name than the
// id sanitiser's usual 32.
inline constexpr std::size_t DEFAULT_DESK_ID_LENGTH = 24;

// The desk id a fresh configuration takes from the host name: its ASCII
// letters, digits, '-' and '_', at most 24 of them, else "DESK-01".
std::string default_desk_id(std::string_view host_name);

// The whole default configuration. `blender_path` is what Blender detection found.
ClientConfig default_config(std::string_view host_name, std::string blender_path);

// The file's configuration, or nothing when the file is missing, unreadable or
// invalid in any way (the caller then takes the defaults).
std::optional<ClientConfig> read_config_file(const std::filesystem::path& path);

// config.json text: pretty form, the token protected, no final line break;
// none when the token cannot be protected.
std::optional<std::string> render_config(const ClientConfig& config);

// The protected form of a token, "enc:v1:" + Base64 of the platform's
// ciphertext (empty stays empty); none when the platform cannot protect it.
std::optional<std::string> protect_token(std::string_view plain);
// The plain token of a stored value; a protected value that cannot be opened counts as empty.
std::string unprotect_token(std::string_view stored);

// Writes the configuration in force to config.json and refreshes the asset
// store's copies of the café id and the LAN proof key. Never fails towards the
// caller; the caller must not hold the main state mutex.
void save_config(AppState& state);

}  // namespace tarnevo
