// Feeds arbitrary datagrams to the pairing advert reader, and checks that
// what it accepts carries a fleet key and survives a rebuild unchanged.
#include "engine/lan_pairing.hpp"
#include "engine/service.hpp"

#include "check.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnevo::engine;
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto advert = parse_lan_pairing_advert(datagram);
    if (!advert) return 0;
    FUZZ_CHECK(!advert->fleet_key.empty());
    const auto again = parse_lan_pairing_advert(build_lan_pairing_advert(*advert));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->api_url == advert->api_url && again->cafe_id == advert->cafe_id &&
               again->fleet_key == advert->fleet_key && again->from_desk == advert->from_desk);
    (void)normalized_service_url(advert->api_url);
    return 0;
}
