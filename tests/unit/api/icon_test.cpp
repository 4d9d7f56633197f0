// The program icon as the client serves it: the seven sizes a Windows shell
// and a browser pick from, each a 32-bit PNG.

#include "api/embedded.hpp"
#include "support/icon_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnevo::api {
namespace {

TEST(ProgramIcon, HoldsSevenSizesEachA32BitRgbaPng) {
    const std::vector<test::IconImage> images = test::read_ico(embedded::FAVICON_ICO);
    std::vector<int> sizes;
    for (const test::IconImage& image : images) {
        const test::IconFormat& format = image.format;
        SCOPED_TRACE(testing::Message() << format.width << "x" << format.height);
        sizes.push_back(format.width);
        EXPECT_EQ(format.height, format.width);
        EXPECT_EQ(format.planes, 1);
        EXPECT_EQ(format.bit_count, 32);
        const std::optional<test::PngHeader> png = test::read_png_header(image.bytes);
        if (!png) {
            ADD_FAILURE() << "the image is not stored as a PNG";
            continue;
        }
        // The directory's size agrees with the picture's: a shell picks by the directory.
        EXPECT_EQ(png->width, static_cast<std::uint32_t>(format.width));
        EXPECT_EQ(png->height, static_cast<std::uint32_t>(format.height));
        EXPECT_EQ(png->bit_depth, 8);
        EXPECT_EQ(png->colour_type, 6) << "not RGBA";
    }
    EXPECT_THAT(sizes, testing::UnorderedElementsAre(16, 24, 32, 48, 64, 128, 256));
}

}  // namespace
}  // namespace tarnevo::api
