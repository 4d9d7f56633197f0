#include "host/crypto.hpp"

#include "base/text.hpp"

namespace tarnevo::host {

std::string uuid_v4_hex_from(std::array<std::uint8_t, 16> bytes) {
    // RFC 9562: version 4 in the high nibble of byte 6, variant 10 in the top
    // bits of byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string uuid_v4_hex() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return uuid_v4_hex_from(bytes);
}

}  // namespace tarnevo::host
