#pragma once
// The plain records that cross layer borders: the host layer fills them in,
// the layers above keep, send and show them. Each lists its fields once,
// in declared order, which is the key order of its direct and pretty JSON
// forms (json/record.hpp writes and reads them from that list).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo {

struct EvictionProofReport {
    std::uint64_t runs = 0;
    double min_ms = 0;
    double p50_ms = 0;
    double p95_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    std::uint32_t residual_processes = 0;
    bool sla_pass = false;

    static constexpr std::string_view json_name = "EvictionProofReport";

    bool operator==(const EvictionProofReport&) const = default;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("runs", self.runs);
        v("min_ms", self.min_ms);
        v("p50_ms", self.p50_ms);
        v("p95_ms", self.p95_ms);
        v("p99_ms", self.p99_ms);
        v("max_ms", self.max_ms);
        v("residual_processes", self.residual_processes);
        v("sla_pass", self.sla_pass);
    }
};

struct HardwareInfo {
    std::string hostname;
    std::string gpu_name;
    std::uint32_t vram_mb = 0;
    std::optional<std::string> blender_path;
    std::optional<std::string> blender_version;
    std::optional<std::string> ue5_path;
    std::optional<std::string> ue5_version;
    std::optional<std::string> ai_path;
    std::optional<std::string> ai_runtime;
    std::vector<std::string> sim_solvers;
    std::vector<std::string> detected_engines;

    static constexpr std::string_view json_name = "HardwareInfo";

    bool operator==(const HardwareInfo&) const = default;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("hostname", self.hostname);
        v("gpu_name", self.gpu_name);
        v("vram_mb", self.vram_mb);
        v("blender_path", self.blender_path);
        v("blender_version", self.blender_version);
        v("ue5_path", self.ue5_path);
        v("ue5_version", self.ue5_version);
        v("ai_path", self.ai_path);
        v("ai_runtime", self.ai_runtime);
        v("sim_solvers", self.sim_solvers);
        v("detected_engines", self.detected_engines);
    }
};

// One GPU row. The two power readings are 32-bit floats, which is why they
// are written differently in the direct form and in a value tree.
struct GpuTelemetry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t util_pct = 0;
    std::uint32_t vram_used_mb = 0;
    std::uint32_t vram_total_mb = 0;
    std::uint32_t temp_c = 0;
    float power_w = 0;
    float power_limit_w = 0;
    std::uint32_t clock_mhz = 0;
    std::uint32_t fan_pct = 0;
    bool live_nvml = false;

    static constexpr std::string_view json_name = "GpuTelemetry";

    bool operator==(const GpuTelemetry&) const = default;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("index", self.index);
        v("name", self.name);
        v("util_pct", self.util_pct);
        v("vram_used_mb", self.vram_used_mb);
        v("vram_total_mb", self.vram_total_mb);
        v("temp_c", self.temp_c);
        v("power_w", self.power_w);
        v("power_limit_w", self.power_limit_w);
        v("clock_mhz", self.clock_mhz);
        v("fan_pct", self.fan_pct);
        v("live_nvml", self.live_nvml);
    }
};

}  // namespace tarnevo
