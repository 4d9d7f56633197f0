#pragma once
// The records only the state keeps: kept and shown, never filled in below it.
// Like the shared records, each lists its fields once, in declared order,
// which is the key order of its JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnevo {

// The first-run benchmark's result; kept in config.json, so it is the one
// record that is also read back.
struct BenchmarkReport {
    std::uint64_t completed_at = 0;
    std::uint64_t latency_ms = 0;
    std::string gpu_name;
    std::uint64_t gpu_count = 0;
    std::uint32_t vram_total_mb = 0;
    bool blender_ready = false;
    std::optional<std::string> blender_version;
    double evict_p50_ms = 0;
    double evict_p99_ms = 0;
    std::uint32_t evict_residuals = 0;
    bool sla_pass = false;
    std::uint32_t score = 0;
    std::uint32_t est_monthly_usd = 0;

    static constexpr std::string_view json_name = "BenchmarkReport";

    bool operator==(const BenchmarkReport&) const = default;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("completed_at", self.completed_at);
        v("latency_ms", self.latency_ms);
        v("gpu_name", self.gpu_name);
        v("gpu_count", self.gpu_count);
        v("vram_total_mb", self.vram_total_mb);
        v("blender_ready", self.blender_ready);
        v("blender_version", self.blender_version);
        v("evict_p50_ms", self.evict_p50_ms);
        v("evict_p99_ms", self.evict_p99_ms);
        v("evict_residuals", self.evict_residuals);
        v("sla_pass", self.sla_pass);
        v("score", self.score);
        v("est_monthly_usd", self.est_monthly_usd);
    }
};

struct TelemetryPoint {
    std::uint64_t ts = 0;
    std::uint32_t util_pct = 0;
    std::uint32_t temp_c = 0;
    float power_w = 0;

    static constexpr std::string_view json_name = "TelemetryPoint";

    bool operator==(const TelemetryPoint&) const = default;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("ts", self.ts);
        v("util_pct", self.util_pct);
        v("temp_c", self.temp_c);
        v("power_w", self.power_w);
    }
};

struct LogEntry {
    std::uint64_t ts = 0;
    std::string level;
    std::string msg;

    static constexpr std::string_view json_name = "LogEntry";

    bool operator==(const LogEntry&) const = default;
    template <class Self, class V>
    static void fields(Self& self, V&& v) {
        v("ts", self.ts);
        v("level", self.level);
        v("msg", self.msg);
    }
};

}  // namespace tarnevo
