/*
 * Parses icon directories and PNG headers straight from byte strings. Both directory readers take
 * the count from the shared header, then step through entries of fixed size: 16 bytes in an ICO
 * file, 14 in an icon group. Directory fields are read through a helper that throws when it would
 * pass the end, while the PNG reader checks the length once up front.
 */
#include "support/icon_file.hpp"

#include <stdexcept>

namespace tarnevo::test {

namespace {

// Both directories are little-endian; PNG is big-endian.
std::uint32_t little(std::string_view bytes, std::size_t at, std::size_t width) {
    if (at + width > bytes.size()) throw std::runtime_error("icon data ends inside a directory");
    std::uint32_t value = 0;
    // Goes from the highest byte down: the bytes 00 01 at width 2 give 1, then 1 << 8 | 0 = 256.
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Does not check bounds; the caller must know that four bytes follow `at`.
std::uint32_t big32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The 6-byte header both directories share: reserved 0, type 1 (an icon), count.
std::size_t read_count(std::string_view bytes) {
    if (little(bytes, 0, 2) != 0 || little(bytes, 2, 2) != 1)
        throw std::runtime_error("not an icon directory");
    return little(bytes, 4, 2);
}

// The first 12 bytes of an entry, the same in both directories.
IconFormat read_format(std::string_view bytes, std::size_t at) {
    auto side = [&](std::size_t offset) {
        const auto value = static_cast<int>(little(bytes, at + offset, 1));
        return value == 0 ? 256 : value;
    };
    return IconFormat{side(0), side(1), static_cast<int>(little(bytes, at + 2, 1)),
                      static_cast<int>(little(bytes, at + 4, 2)), static_cast<int>(little(bytes, at + 6, 2))};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const IconFormat& format) {
    return out << format.width << "x" << format.height << ", " << format.colours << " colours, "
               << format.planes << " planes, " << format.bit_count << " bits";
}

std::vector<IconImage> read_ico(std::string_view file) {
    const std::size_t count = read_count(file);
    std::vector<IconImage> images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        const std::size_t size = little(file, at + 8, 4);
        const std::size_t offset = little(file, at + 12, 4);
        // Subtracting instead of adding offset and size rules out overflow, and the first test
        // keeps the subtraction from wrapping. In a 100-byte file, offset 90 with size 20 fails,
        // as 20 > 10.
        if (offset > file.size() || size > file.size() - offset)
            throw std::runtime_error("an icon image lies outside the file");
        images.push_back({read_format(file, at), std::string(file.substr(offset, size))});
    }
    return images;
}

std::vector<IconGroupEntry> read_icon_group(std::string_view resource) {
    const std::size_t count = read_count(resource);
    // An exact match, so trailing bytes are refused too: two entries need 6 + 28 = 34.
    if (resource.size() != 6 + 14 * count) throw std::runtime_error("icon group of the wrong length");
    std::vector<IconGroupEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 14 * i;
        entries.push_back({read_format(resource, at), little(resource, at + 8, 4),
                           static_cast<std::uint16_t>(little(resource, at + 12, 2))});
    }
    return entries;
}

std::optional<PngHeader> read_png_header(std::string_view png) {
    // The signature, then IHDR first, 13 bytes long.
    constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    // The 33 bytes are signature 8, length 4, type 4, data 13 and checksum 4. The size test must
    // come first, because the reads after it index without checks.
    if (png.size() < 33 || !png.starts_with(signature) || big32(png, 8) != 13 || png.substr(12, 4) != "IHDR")
        return std::nullopt;
    return PngHeader{big32(png, 16), big32(png, 20), static_cast<unsigned char>(png[24]),
                     static_cast<unsigned char>(png[25])};
}

}  // namespace tarnevo::test
