// Feeds arbitrary datagrams to the pairing advert reader, and checks that
// what it accepts carries a fleet key fit for a header and survives a
// rebuild unchanged, and that an address the sign-ins take keeps its form.
#include "base/text.hpp"
#include "engine/lan_pairing.hpp"
#include "engine/service.hpp"
#include "net/http_client.hpp"

#include "check.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnevo::engine;
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto advert = parse_lan_pairing_advert(datagram);
    if (!advert) return 0;
    // The key as the sign-in sends it: trimmed, and fit for a header.
    FUZZ_CHECK(!advert->fleet_key.empty());
    FUZZ_CHECK(tarnevo::trim_unicode_ws(advert->fleet_key) == advert->fleet_key);
    FUZZ_CHECK(!tarnevo::net::breaks_header_line(advert->fleet_key));
    const auto again = parse_lan_pairing_advert(build_lan_pairing_advert(*advert));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->api_url == advert->api_url && again->cafe_id == advert->cafe_id &&
               again->fleet_key == advert->fleet_key && again->from_desk == advert->from_desk);
    // An address taken is taken again unchanged.
    if (const auto service = service_url_from(advert->api_url)) {
        const auto again_taken = service_url_from(service.value());
        FUZZ_CHECK(again_taken.ok() && again_taken.value() == service.value());
    }
    return 0;
}
