/*
 * Turns desk state into the JSON text sent to the master, and the master's parsed messages into
 * task structs. Writers build a json::Object and serialise it compactly, with `t` naming the
 * message type. Readers go through read_uint and read_string, which report a missing or mistyped
 * member as absent, so the callers supply defaults and a task read never reports an error. Nothing
 * here keeps state between calls.
 */
#include "engine/protocol.hpp"

#include "json/write.hpp"

#include <cmath>

namespace tarnevo::engine {

namespace {

// An empty list becomes an empty array, so the key is still present in the message.
json::Array string_array(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

}  // namespace

std::string master_hello_json(const ClientConfig& config, const HardwareInfo& hardware,
                              std::uint64_t idle_secs, DeskState state,
                              const std::vector<std::string>& cached_assets) {
    // Members are listed in byte order, as the message format requires, so a new key belongs at
    // its sorted place: `dedicated` comes before `desk_id` because "d" sorts before "s".
    json::Object desk{
        {"arch", "sm_86"},
        {"blender", hardware.blender_version.value_or("none")},
        {"cached_assets", string_array(cached_assets)},
        {"cycles_backend", "OPTIX"},
        {"dedicated", config.dedicated_mode},
        {"desk_id", config.desk_id},
        {"engines", string_array(hardware.detected_engines)},
        {"gpu", hardware.gpu_name},
        {"idle_secs", idle_secs},
        {"state", desk_state_text(state)},
        {"vram_mb", hardware.vram_mb},
    };
    // `key` carries the desk's auth token, so the returned text must be kept out of logs.
    json::Object hello{
        {"cafe_id", config.cafe_id},
        {"ceiling_w", config.ceiling_w},
        {"desks", json::Array{json::Value(std::move(desk))}},
        {"key", config.auth_token},
        {"master_id", config.master_id},
        {"t", "master_hello"},
    };
    return json::write_compact(json::Value(std::move(hello)));
}

// Repeats the parts of the hello's desk entry that change while the desk runs, with `desk_id`
// telling the master which desk they belong to.
std::string desk_state_json(const std::vector<std::string>& cached_assets, bool dedicated,
                            std::string_view desk_id, std::uint64_t idle_secs, DeskState state) {
    json::Object update{
        {"cached_assets", string_array(cached_assets)},
        {"dedicated", dedicated},
        {"desk_id", desk_id},
        {"idle_secs", idle_secs},
        {"state", desk_state_text(state)},
        {"t", "desk_state"},
    };
    return json::write_compact(json::Value(std::move(update)));
}

std::uint32_t preempt_p99_ms(const std::optional<EvictionProofReport>& last_proof) {
    if (!last_proof) return 5;
    // Rounding up comes before the range checks, so 4.2 is reported as 5 and 0.3 as 1, not 0.
    const double p99 = std::ceil(last_proof->p99_ms);
    // NaN needs its own test: it fails both comparisons and would reach the cast, which is
    // undefined for a double outside the target's range. The upper check below guards the same
    // cast.
    if (std::isnan(p99) || p99 <= 0) return 0;
    if (p99 >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(p99);
}

// Only `preempt_p99_ms` depends on the desk; the other members are constants.
std::string heartbeat_json(const std::optional<EvictionProofReport>& last_proof) {
    json::Object beat{
        {"energy_wh", 0},   {"ocp_events", 0},    {"preempt_p99_ms", preempt_p99_ms(last_proof)},
        {"t", "heartbeat"}, {"tariff", "gunduz"},
    };
    return json::write_compact(json::Value(std::move(beat)));
}

std::optional<std::uint64_t> read_uint(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    // The reader keeps integers written without fraction or exponent as
    // integers; everything else is a double and does not count.
    if (member == nullptr || !member->is_u64()) return std::nullopt;
    return member->as_u64();
}

std::optional<std::string> read_string(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->as_string();
}

namespace {

// What both task kinds share.
template <class Task>
void read_common(const json::Value& message, Task& task) {
    // An absent text member becomes an empty string, so callers must test for emptiness
    // themselves. `attempt` is read as 64 bits and then cut, so 4294967297 becomes 1.
    task.task_id = read_string(message, "task_id").value_or("");
    // Only the low 32 bits travel back in the answer.
    task.attempt = static_cast<std::uint32_t>(read_uint(message, "attempt").value_or(1));
    task.desk_id = read_string(message, "desk_id").value_or(std::string(DEFAULT_TASK_DESK_ID));
    task.output_put_url = read_string(message, "output_put_url").value_or("");
    task.output_key = read_string(message, "output_key").value_or("");
}

}  // namespace

RenderTask read_render_task(const json::Value& message) {
    RenderTask task;
    read_common(message, task);
    task.scene_url = read_string(message, "scene_url").value_or("");
    task.scene_sha256 = read_string(message, "scene_sha256").value_or("");
    // These defaults repeat the initialisers in RenderTask, and a change to one needs the same
    // change in the other. They replace only absent or mistyped members; a 0 in the message stays
    // 0.
    task.frame = read_uint(message, "frame").value_or(1);
    task.samples = read_uint(message, "samples").value_or(128);
    task.res_x = read_uint(message, "res_x").value_or(1920);
    task.res_y = read_uint(message, "res_y").value_or(1080);
    return task;
}

ComputeTask read_compute_task(const json::Value& message) {
    ComputeTask task;
    read_common(message, task);
    task.kind = read_string(message, "kind").value_or("");
    task.asset_url = read_string(message, "asset_url").value_or("");
    task.asset_sha256 = read_string(message, "asset_sha256").value_or("");
    // Any value is taken whole, null included; only a missing key means {}.
    if (const json::Value* params = message.find("params")) task.params = *params;
    return task;
}

// `attempt`, `desk_id` and `task_id` identify which task, and which try of it, the answer belongs
// to. `variance_ppm` is a constant 0.
std::string to_json(const RenderResult& result) {
    json::Object answer{
        {"attempt", result.attempt},       {"desk_id", result.desk_id},
        {"output_key", result.output_key}, {"output_sha256", result.output_sha256},
        {"render_ms", result.render_ms},   {"t", "render_result"},
        {"task_id", result.task_id},       {"variance_ppm", 0},
    };
    return json::write_compact(json::Value(std::move(answer)));
}

std::string to_json(const RenderFail& failure) {
    json::Object answer{
        {"attempt", failure.attempt}, {"desk_id", failure.desk_id}, {"reason", failure.reason},
        {"t", "render_fail"},         {"task_id", failure.task_id},
    };
    return json::write_compact(json::Value(std::move(answer)));
}

std::optional<std::string> message_type(const json::Value& message) {
    // Checked first so that the member lookup is made only on an object.
    if (!message.is_object()) return std::nullopt;
    return read_string(message, "t");
}

}  // namespace tarnevo::engine
