#pragma once
// The messages between a desk and the scheduler ("master"): what the desk
// writes (compact JSON, keys in byte order at every level) and how it reads
// a task (every key optional; a key of another type takes its default).

#include "base/records.hpp"
#include "json/value.hpp"
#include "state/config.hpp"
#include "state/desk_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::engine {

inline constexpr std::string_view DEFAULT_TASK_DESK_ID = "DESK-01";

std::string master_hello_json(const ClientConfig& config, const HardwareInfo& hardware,
                              std::uint64_t idle_secs, DeskState state,
                              const std::vector<std::string>& cached_assets);

std::string desk_state_json(const std::vector<std::string>& cached_assets, bool dedicated,
                            std::string_view desk_id, std::uint64_t idle_secs, DeskState state);

// 5 without a proof; else p99 rounded up into the u32 range (NaN counts as 0).
std::uint32_t preempt_p99_ms(const std::optional<EvictionProofReport>& last_proof);
std::string heartbeat_json(const std::optional<EvictionProofReport>& last_proof);

struct RenderTask {
    std::string task_id;
    std::uint32_t attempt = 1;
    std::string desk_id{DEFAULT_TASK_DESK_ID};
    std::string scene_url;
    std::string scene_sha256;
    std::string output_put_url;
    std::string output_key;
    std::uint64_t frame = 1;
    std::uint64_t samples = 128;
    std::uint64_t res_x = 1920;
    std::uint64_t res_y = 1080;
};

struct ComputeTask {
    std::string task_id;
    std::uint32_t attempt = 1;
    std::string desk_id{DEFAULT_TASK_DESK_ID};
    std::string kind;
    std::string asset_url;
    std::string asset_sha256;
    json::Value params = json::Object{};
    std::string output_put_url;
    std::string output_key;
};

RenderTask read_render_task(const json::Value& message);
ComputeTask read_compute_task(const json::Value& message);

// A non-negative integer member; a fraction, an exponent, a negative number
// or another type counts as missing.
std::optional<std::uint64_t> read_uint(const json::Value& object, std::string_view key);
// A string member, or none for a missing key or another type.
std::optional<std::string> read_string(const json::Value& object, std::string_view key);

struct RenderResult {
    std::uint32_t attempt = 1;
    std::string desk_id;
    std::string output_key;
    std::string output_sha256;
    std::uint32_t render_ms = 0;
    std::string task_id;
};

struct RenderFail {
    std::uint32_t attempt = 1;
    std::string desk_id;
    std::string reason;
    std::string task_id;
};

std::string to_json(const RenderResult& result);
std::string to_json(const RenderFail& failure);

// The `t` of a message, when it is an object with a string `t`.
std::optional<std::string> message_type(const json::Value& message);

}  // namespace tarnevo::engine
