/*
 * Turns the output of nvidia-smi into telemetry rows, or supplies one fallback row when there are
 * none. nvidia_smi_rows_with finds the program, runs it and hands its text to parse_gpu_telemetry,
 * which splits it into lines and columns; a number that cannot be read takes its column's default
 * instead of failing the row. The functions ending in _with take their lookup, and where they
 * start a process their runner, from the caller; the others use the one lookup shared by the
 * process.
 */
#include "host/gpu.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace tarnevo::host {

namespace {

constexpr std::uint32_t MIN_VRAM_TOTAL_MB = 1024;
constexpr std::uint32_t MAX_PERCENT = 100;
constexpr float FALLBACK_POWER_LIMIT_W = 350.0f;
// Matches the number of fields in the --query-gpu list, whose order the indices in parse_row
// follow.
constexpr std::size_t QUERY_COLUMNS = 10;

// Empty parts are kept, so columns never shift: "a,,b" gives three parts and an empty text gives
// one. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The fallback is for text that is no number, such as "[N/A]"; "nan" does read as a number and
// becomes 0 through whole_number.
std::uint32_t whole_or(std::string_view piece, std::uint32_t fallback) {
    const auto value = read_f32(piece);
    return value ? whole_number(*value) : fallback;
}

float tenths_or(std::string_view piece, float fallback) {
    const auto value = read_f32(piece);
    return value ? tenths(*value) : fallback;
}

std::optional<tarnevo::GpuTelemetry> parse_row(std::string_view line) {
    auto pieces = split(line, ',');
    // Drops blank and cut-off lines; columns beyond the tenth are ignored.
    if (pieces.size() < QUERY_COLUMNS) return std::nullopt;
    // nvidia-smi puts a space after each comma, and read_f32 refuses text with a space in it.
    for (auto& piece : pieces) piece = trim_unicode_ws(piece);
    tarnevo::GpuTelemetry row;
    row.index = whole_or(pieces[0], 0);
    row.name = std::string(pieces[1]);
    row.util_pct = std::min(whole_or(pieces[2], 0), MAX_PERCENT);
    row.vram_used_mb = whole_or(pieces[3], 0);
    // An unreadable total and one below the minimum both become 1024, so the total is never zero.
    row.vram_total_mb = std::max(whole_or(pieces[4], MIN_VRAM_TOTAL_MB), MIN_VRAM_TOTAL_MB);
    row.temp_c = whole_or(pieces[5], 0);
    row.power_w = tenths_or(pieces[6], 0.0f);
    row.power_limit_w = tenths_or(pieces[7], 0.0f);
    row.clock_mhz = whole_or(pieces[8], 0);
    row.fan_pct = std::min(whole_or(pieces[9], 0), MAX_PERCENT);
    row.live_nvml = true;
    return row;
}

// The power of ten of the leading digit of a syntactically valid decimal
// number (0 for "5", 2 for "123", -3 for "0.001e0"); saturates far out.
long long decimal_exponent(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool minus = digits.starts_with('-');
        if (digits.starts_with('+') || minus) digits.remove_prefix(1);
        // The cap keeps a very long exponent from overflowing; the result only has to keep its
        // sign and rough size.
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (minus) exponent = -exponent;
    }
    // Without a point, the number is taken to have one after its last digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = mantissa.find_first_of("123456789");
    // A mantissa of zeros has no leading digit; the very low result makes the caller choose zero,
    // whatever the exponent says.
    if (lead == std::string_view::npos) return std::numeric_limits<int>::min();
    // "123" has its point at 3 and its lead at 0, giving 2; "0.001" has them at 1 and 4, giving
    // -3.
    const long long shift =
        lead < point ? static_cast<long long>(point - lead) - 1 : -static_cast<long long>(lead - point);
    return exponent + shift;
}

}  // namespace

// The whole text must be one number: "+1.5" reads as 1.5, while "1.5 W" and an empty text give
// none.
std::optional<float> read_f32(std::string_view text) {
    // std::from_chars is locale independent but takes no '+'; it also reads
    // "nan(...)" payloads, which a standard float reader refuses.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second sign is refused here because from_chars takes a '-' itself and would read "+-5" as
    // -5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
    // The words for infinity and NaN are matched before this, since it refuses their letters.
    if (text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;

    const char* const end = text.data() + text.size();
    float value = 0.0f;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Checked before the error code, because a number out of range still moves ptr past its text;
    // anything left over, as in "1e99.5", is refused.
    if (ptr != end) return std::nullopt;
    // from_chars leaves `value` unchanged here, so the exponent decides: "1e99" becomes infinity
    // and "1e-99" becomes 0. The sign is put back at the end.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range a standard reader gives infinity or zero.
        value = decimal_exponent(text) >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Rounds halves up, so 62.5 gives 63. Converting a float outside the integer's range is undefined,
// so NaN, negatives and too large values are settled before the cast.
std::uint32_t whole_number(float value) {
    if (std::isnan(value) || value < 0.0f) return 0;
    const float rounded = std::round(value);
    // 4294967295 is not a float; the nearest one above it is 2^32.
    if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

// 87.26 is scaled to 872.6, rounded to 873 and returned as 87.3.
float tenths(float value) {
    const float scaled = value * 10.0f;
    const float rounded = std::round(scaled);
    return rounded / 10.0f;
}

std::vector<tarnevo::GpuTelemetry> parse_gpu_telemetry(std::string_view nvidia_smi_stdout) {
    std::vector<tarnevo::GpuTelemetry> rows;
    // Output ending in a newline yields an empty last part, which parse_row drops.
    for (const std::string_view line : split(nvidia_smi_stdout, '\n')) {
        if (auto row = parse_row(line)) rows.push_back(std::move(*row));
    }
    return rows;
}

tarnevo::GpuTelemetry fallback_gpu_row(const std::string& name, std::uint32_t vram_mb) {
    tarnevo::GpuTelemetry row;
    row.index = 0;
    row.name = name;
    row.vram_total_mb = std::max(vram_mb, MIN_VRAM_TOTAL_MB);
    row.power_w = 0.0f;
    row.power_limit_w = FALLBACK_POWER_LIMIT_W;
    // Tells this row from a measured one, which parse_row marks true.
    row.live_nvml = false;
    return row;
}

// A missing program, a failed run and output without a usable row all give an empty list, which
// rows_or_fallback then fills.
std::vector<tarnevo::GpuTelemetry> nvidia_smi_rows_with(const ProbeRunner& run, ProgramLookup& nvidia_smi) {
    const auto program = nvidia_smi.find();
    if (!program) return {};
    // Without noheader the title line would pass as a row, since it has ten columns too; without
    // nounits the units would make the numbers unreadable.
    const auto smi =
        run(*program, {"--query-gpu=index,name,utilization.gpu,memory.used,memory.total,temperature.gpu,"
                       "power.draw,power.limit,clocks.current.graphics,fan.speed",
                       "--format=csv,noheader,nounits"});
    if (!ran_successfully(smi)) return {};
    return parse_gpu_telemetry(utf8_lossy(smi->out));
}

namespace {

// Shared by every sample of the process: the loop's and the benchmark's.
ProgramLookup& nvidia_smi_lookup() {
    // Built on first use and kept, so the blocking and the non-blocking calls consult the same
    // lookup.
    static ProgramLookup nvidia_smi("nvidia-smi", NVIDIA_SMI_LOOKUP_AGE);
    return nvidia_smi;
}

}  // namespace

std::vector<tarnevo::GpuTelemetry> nvidia_smi_rows() {
    return nvidia_smi_rows_with(run_probe_child, nvidia_smi_lookup());
}

std::optional<std::vector<tarnevo::GpuTelemetry>> gpu_telemetry_without_blocking_with(
    ProgramLookup& nvidia_smi, const std::string& fallback_name, std::uint32_t fallback_vram_mb) {
    // None means the answer needs the blocking call, not that there is no GPU.
    if (!nvidia_smi.known_missing()) return std::nullopt;
    return std::vector<tarnevo::GpuTelemetry>{fallback_gpu_row(fallback_name, fallback_vram_mb)};
}

std::optional<std::vector<tarnevo::GpuTelemetry>> gpu_telemetry_without_blocking(
    const std::string& fallback_name, std::uint32_t fallback_vram_mb) {
    return gpu_telemetry_without_blocking_with(nvidia_smi_lookup(), fallback_name, fallback_vram_mb);
}

std::vector<tarnevo::GpuTelemetry> rows_or_fallback(std::vector<tarnevo::GpuTelemetry> rows,
                                                    const std::string& fallback_name,
                                                    std::uint32_t fallback_vram_mb) {
    // Callers can rely on at least one row.
    if (rows.empty()) rows.push_back(fallback_gpu_row(fallback_name, fallback_vram_mb));
    return rows;
}

std::vector<tarnevo::GpuTelemetry> gpu_telemetry_with(const ProbeRunner& run, ProgramLookup& nvidia_smi,
                                                      const std::string& fallback_name,
                                                      std::uint32_t fallback_vram_mb) {
    return rows_or_fallback(nvidia_smi_rows_with(run, nvidia_smi), fallback_name, fallback_vram_mb);
}

std::vector<tarnevo::GpuTelemetry> gpu_telemetry(const std::string& fallback_name,
                                                 std::uint32_t fallback_vram_mb) {
    return rows_or_fallback(nvidia_smi_rows(), fallback_name, fallback_vram_mb);
}

}  // namespace tarnevo::host
