#pragma once
// Readers for the icon formats the icon checks compare: an ICO file, the icon
// group that a Windows resource compiler makes of one, and a PNG's header.
// They throw std::runtime_error on bytes that are not what they read.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::test {

// What the directory of an ICO file and an icon group both say of an image.
struct IconFormat {
    int width = 0;   // 256 where the directory's byte holds 0
    int height = 0;  // likewise
    int colours = 0;
    int planes = 0;
    int bit_count = 0;
    bool operator==(const IconFormat&) const = default;
};
std::ostream& operator<<(std::ostream& out, const IconFormat& format);

struct IconImage {
    IconFormat format;
    std::string bytes;
};

// An icon group (RT_GROUP_ICON) names each image by the id of its RT_ICON resource.
struct IconGroupEntry {
    IconFormat format;
    std::uint32_t size = 0;
    std::uint16_t id = 0;
};

// The images of an ICO file, in the directory's order.
std::vector<IconImage> read_ico(std::string_view file);

// The entries of an icon group resource, in its order.
std::vector<IconGroupEntry> read_icon_group(std::string_view resource);

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;  // 6: red, green, blue and alpha
};

// The IHDR of a PNG file; none when the bytes do not start as a PNG does.
std::optional<PngHeader> read_png_header(std::string_view png);

}  // namespace tarnevo::test
