// Feeds arbitrary datagrams to the beacon reader and the peer table, and
// checks that what gets recorded can only name valid digests at the sender,
// no more of them than a desk announces.
#include "cas/beacon.hpp"
#include "cas/digest.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    auto heard = tarnevo::cas::parse_cas_beacon(datagram, "192.168.1.7");
    if (!heard) return 0;
    if (!heard->addr.starts_with("192.168.1.7:")) std::abort();
    if (heard->assets.size() > tarnevo::cas::CAS_BEACON_MAX_ASSETS) std::abort();
    for (const auto& digest : heard->assets.texts()) {
        if (!tarnevo::cas::is_sha256_hex(digest)) std::abort();
    }
    tarnevo::cas::PeerTable peers;
    tarnevo::cas::record_beacon(peers, heard->cafe_id, *heard, 1000);
    if (!heard->cafe_id.empty() && peers.size() != 1) std::abort();
    return 0;
}
