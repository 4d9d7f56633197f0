#include "state/config.hpp"

#include "base/text.hpp"
#include "host/atomic_file.hpp"
#include "host/crypto.hpp"
#include "host/file_io.hpp"
#include "json/record.hpp"
#include "state/app_state.hpp"

namespace tarnevo {

std::string default_desk_id(std::string_view host_name) {
    return sanitize_id_or_default(host_name, DEFAULT_DESK_ID, DEFAULT_DESK_ID_LENGTH);
}

ClientConfig default_config(std::string_view host_name, std::string blender_path) {
    ClientConfig config;
    config.api_url = DEFAULT_API_URL;
    config.cafe_id = DEFAULT_CAFE_ID;
    config.desk_id = default_desk_id(host_name);
    config.master_id = "pc-" + host::uuid_v4_hex().substr(0, 8);
    config.blender_path = std::move(blender_path);
    return config;
}

std::optional<std::string> protect_token(std::string_view plain) {
    if (plain.empty()) return std::string();
    Result<std::string> sealed = host::protect_secret(plain);
    if (!sealed) return std::nullopt;
    return std::string(PROTECTED_TOKEN_PREFIX) + base64_encode(*sealed);
}

std::string unprotect_token(std::string_view stored) {
    if (!stored.starts_with(PROTECTED_TOKEN_PREFIX)) return std::string(stored);
    std::optional<std::string> sealed = base64_decode(stored.substr(PROTECTED_TOKEN_PREFIX.size()));
    if (!sealed) return {};
    Result<std::string> plain = host::unprotect_secret(*sealed);
    return plain ? std::move(*plain) : std::string();
}

namespace {

// The position of `benchmark` in the array form of the file.
constexpr std::size_t BENCHMARK_INDEX = 12;

// A saved benchmark that no longer reads (a figure that was not finite is
// stored as null) must not cost the desk its sign-in and settings: it counts
// as absent and the rest of the file loads.
void drop_unreadable_benchmark(json::Value& file) {
    json::Value* report = nullptr;
    if (file.is_object()) {
        auto found = file.as_object().find("benchmark");
        if (found != file.as_object().end()) report = &found->second;
    } else if (file.is_array() && file.as_array().size() > BENCHMARK_INDEX) {
        report = &file.as_array()[BENCHMARK_INDEX];
    }
    if (report != nullptr && !report->is_null() && !json::read_record<BenchmarkReport>(*report)) {
        *report = json::Value();
    }
}

}  // namespace

std::optional<ClientConfig> read_config_file(const std::filesystem::path& path) {
    Result<std::string> text = host::read_whole_file(path);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    drop_unreadable_benchmark(parsed.value());
    auto decoded = json::read_record<ClientConfig>(parsed.value());
    if (!decoded) return std::nullopt;
    ClientConfig config = std::move(decoded).value();
    config.auth_token = unprotect_token(config.auth_token);
    return config;
}

std::optional<std::string> render_config(const ClientConfig& config) {
    std::optional<std::string> token = protect_token(config.auth_token);
    if (!token) return std::nullopt;
    ClientConfig stored = config;
    stored.auth_token = std::move(*token);
    return json::to_pretty(stored);
}

void save_config(AppState& state) {
    std::lock_guard save_lock(state.save_mutex);
    ClientConfig copy;
    {
        std::lock_guard lock(state.mutex);
        copy = state.inner.config;
    }
    {
        std::lock_guard lock(state.cas->mutex);
        state.cas->cafe_id = copy.cafe_id;
        state.cas->auth_hash = host::sha256_hex(copy.auth_token);
    }
    // A failed save is not reported: the configuration in memory stays in force
    // and the next save tries again. A token that cannot be protected is never
    // written in the clear; that save is skipped like any other failed one.
    std::optional<std::string> text = render_config(copy);
    if (text) (void)host::write_file_atomically(state.config_path, *text);
}

}  // namespace tarnevo
