// Feeds arbitrary bytes as the output of every probe child: nvidia-smi's
// telemetry rows and its "name,memory.total" identity, the fallback GPU name
// query and Blender's "--version". Whatever the children print, the desk's
// description must be valid UTF-8 text that writes as JSON and reads back to
// the same record, and each telemetry row must keep its columns in range.
#include "check.hpp"

#include "base/text.hpp"
#include "host/gpu.hpp"
#include "host/hardware.hpp"
#include "host/program_lookup.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace host = tarnevo::host;

const host::ProbeLayout& layout() {
    static const host::ProbeLayout probe_layout = [] {
        host::ProbeLayout l;
        l.gpu_name_query = {"gpu-name-query"};
        l.blender_sources = {{"blender", nullptr, ""}};
        return l;
    }();
    return probe_layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const host::ProbeRunner run = [&output](const std::string&, const std::vector<std::string>&) {
        return std::optional<host::CapturedRun>(host::CapturedRun{0, output, {}});
    };

    // The tool is always "found": every input reaches the parser.
    host::ProgramLookup nvidia_smi("nvidia-smi", std::chrono::minutes(1),
                                   [](const std::string& p) { return p; });
    for (const tarnevo::GpuTelemetry& row : host::gpu_telemetry_with(run, nvidia_smi, "Fallback GPU", 8192)) {
        FUZZ_CHECK(tarnevo::is_valid_utf8(row.name));
        FUZZ_CHECK(row.util_pct <= 100 && row.fan_pct <= 100);
        FUZZ_CHECK(row.vram_total_mb >= 1024);
        FUZZ_CHECK(tarnevo::json::parse(tarnevo::json::to_compact(row)).ok());
    }

    // The fake answers at once: starting threads for its rules would cost
    // several times what the rules do.
    const tarnevo::HardwareInfo info =
        host::probe_hardware_with(layout(), run, "/nonexistent-data-folder", host::ProbeRules::on_caller);
    FUZZ_CHECK(tarnevo::is_valid_utf8(info.gpu_name));
    FUZZ_CHECK(info.blender_version.has_value() && !info.blender_version->empty());
    FUZZ_CHECK(tarnevo::is_valid_utf8(*info.blender_version));
    const auto again = tarnevo::json::decode_record<tarnevo::HardwareInfo>(tarnevo::json::to_compact(info));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == info);
    return 0;
}
