#pragma once
// Placeholder for the shared records; the full header (with the other records
// and their JSON helpers) replaces this one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnevo {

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
};

struct GpuTelemetry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t util_pct = 0;
    std::uint32_t vram_used_mb = 0;
    std::uint32_t vram_total_mb = 0;
    std::uint32_t temp_c = 0;
    float power_w = 0.0f;
    float power_limit_w = 0.0f;
    std::uint32_t clock_mhz = 0;
    std::uint32_t fan_pct = 0;
    bool live_nvml = false;
};

}  // namespace tarnevo
