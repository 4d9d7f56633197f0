#pragma once
// One sample of every NVIDIA GPU, read from nvidia-smi; never empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "host/probe_child.hpp"

namespace tarnevo::host {

std::vector<tarnevo::GpuTelemetry> gpu_telemetry(const std::string& fallback_name,
                                                 std::uint32_t fallback_vram_mb);
std::vector<tarnevo::GpuTelemetry> gpu_telemetry_with(const ProbeRunner& run,
                                                      const std::string& fallback_name,
                                                      std::uint32_t fallback_vram_mb);

// One row per usable line, in output order; empty when no line is usable.
std::vector<tarnevo::GpuTelemetry> parse_gpu_telemetry(std::string_view nvidia_smi_stdout);

tarnevo::GpuTelemetry fallback_gpu_row(const std::string& name, std::uint32_t vram_mb);

// Decimal text with optional sign, fraction and exponent (and inf/nan), as a
// standard float reader takes it, independent of the locale.
std::optional<float> read_f32(std::string_view text);
// Negative and NaN become 0; halves round away from zero; saturates at the
// 32-bit maximum.
std::uint32_t whole_number(float value);
// Rounded to one decimal in 32-bit arithmetic; nothing is clamped.
float tenths(float value);

}  // namespace tarnevo::host
