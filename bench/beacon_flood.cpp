// Sends a flood of asset beacons, as one hostile LAN host could: bench/run-beacon-flood
// runs it against the real client in a private network namespace.
//
//     tarnevo_bench_beacon_flood --cafe ID [--beacons N] [--digests N] [--first-port N] [--to PORT]
//
// The café id goes into the JSON as it is given. Each beacon comes from the same address, names the next
// asset port from
// --first-port on and announces --digests digests (118 fill the listener's
// 8192 bytes). They go to 127.0.0.1 port --to (the beacon port by default) a
// few at a time, with a short pause between, so that the listener's socket
// buffer does not drop them. Exits 2 on a bad command line, 1 when sending fails.

#include "cas/beacon.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarnevo_bench_beacon_flood --cafe ID [--beacons N] [--digests N] [--first-port N] "
                 "[--to PORT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cafe;
    std::uint64_t beacons = 8000;
    std::uint64_t digests = 118;
    std::uint64_t first_port = 1000;
    std::uint64_t to = tarnevo::cas::CAS_BEACON_PORT;
    if (argc % 2 == 0) return usage();
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        if (name == "--cafe") {
            cafe = value;
            continue;
        }
        const auto number = parse_number(value);
        if (!number) return usage();
        if (name == "--beacons") {
            beacons = *number;
        } else if (name == "--digests") {
            digests = *number;
        } else if (name == "--first-port") {
            first_port = *number;
        } else if (name == "--to" && *number > 0 && *number < 65536) {
            to = *number;
        } else {
            return usage();
        }
    }
    if (cafe.empty()) return usage();

    // One list for every beacon: each entry of the peer table keeps its own copy.
    std::string assets;
    for (std::uint64_t k = 0; k < digests; ++k) {
        char digest[65];
        std::snprintf(digest, sizeof digest, "%064llx", static_cast<unsigned long long>(k));
        assets += (k ? ",\"" : "\"") + std::string(digest) + "\"";
    }
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint destination(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(to));
    for (std::uint64_t i = 0; i < beacons; ++i) {
        const std::string beacon =
            "{\"assets\":[" + assets + "],\"cafe_id\":\"" + cafe +
            "\",\"magic\":\"tarnevo_cas_v1\",\"port\":" + std::to_string(first_port + i) + "}";
        boost::system::error_code ec;
        socket.send_to(asio::buffer(beacon), destination, 0, ec);
        if (ec) {
            std::fprintf(stderr, "tarnevo_bench_beacon_flood: %s\n", ec.message().c_str());
            return 1;
        }
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("sent %llu beacons\n", static_cast<unsigned long long>(beacons));
    return 0;
}
