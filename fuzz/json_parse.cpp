// Feeds arbitrary bytes to the strict JSON reader and to the record reader of
// the configuration file, and checks that whatever parses writes back and
// parses again to the same value.
#include "base/records.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "state/records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tarnevo::json::parse(text);
    if (parsed) {
        std::string again = tarnevo::json::write_compact(parsed.value());
        auto reparsed = tarnevo::json::parse(again);
        // Whatever was read must survive a write and a second read unchanged.
        if (!reparsed || !(reparsed.value() == parsed.value())) std::abort();
    }
    (void)tarnevo::json::decode_record<tarnevo::BenchmarkReport>(text);
    (void)tarnevo::json::decode_record<tarnevo::HardwareInfo>(text);
    return 0;
}
