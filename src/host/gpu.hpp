#pragma once
// One sample of every NVIDIA GPU, read from nvidia-smi; never empty.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "host/probe_child.hpp"
#include "host/program_lookup.hpp"

namespace tarnevo::host {

std::vector<tarnevo::GpuTelemetry> gpu_telemetry(const std::string& fallback_name,
                                                 std::uint32_t fallback_vram_mb);
std::vector<tarnevo::GpuTelemetry> gpu_telemetry_with(const ProbeRunner& run, ProgramLookup& nvidia_smi,
                                                      const std::string& fallback_name,
                                                      std::uint32_t fallback_vram_mb);

// The sample when taking it needs neither a child nor a search, so that it
// need not leave the caller's thread: the fall-back row alone while the last
// lookup, younger than a minute, found no nvidia-smi. None otherwise.
std::optional<std::vector<tarnevo::GpuTelemetry>> gpu_telemetry_without_blocking(
    const std::string& fallback_name, std::uint32_t fallback_vram_mb);
std::optional<std::vector<tarnevo::GpuTelemetry>> gpu_telemetry_without_blocking_with(
    ProgramLookup& nvidia_smi, const std::string& fallback_name, std::uint32_t fallback_vram_mb);

// The rows of one nvidia-smi run, the fall-back left out: empty when the tool
// is not found, cannot be started, fails or prints no usable line. It needs
// no fall-back, so start-up takes it while the hardware probe runs.
std::vector<tarnevo::GpuTelemetry> nvidia_smi_rows();
std::vector<tarnevo::GpuTelemetry> nvidia_smi_rows_with(const ProbeRunner& run, ProgramLookup& nvidia_smi);

// `rows`, or the fall-back row alone when there are none.
std::vector<tarnevo::GpuTelemetry> rows_or_fallback(std::vector<tarnevo::GpuTelemetry> rows,
                                                    const std::string& fallback_name,
                                                    std::uint32_t fallback_vram_mb);

// How long where nvidia-smi was found is trusted. Started by its bare name,
// every sample (one each 2.5 s) had the child try each PATH folder in turn
// before its exec, and a desk without the tool started a child only to learn
// that; a driver installed or removed meanwhile is seen within the minute.
inline constexpr std::chrono::minutes NVIDIA_SMI_LOOKUP_AGE{1};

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
