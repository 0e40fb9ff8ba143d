// The CRC of the configured images against zlib's own crc32, computed here
// over the same bytes the way an operator's script would.
#include "reference_crc.h"
#include "workspace/crc_sum.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorben::workspace {
namespace {

using quorben::test::write_file;
using test::InWorkDir;

class CrcOfImages : public InWorkDir {};

TEST_F(CrcOfImages, MatchesAnIndependentCrc32OverContentsThenOffsets) {
    const auto boot = image(0x02, 0x20, 3000, 0x11);
    const auto app = image(0x00, 0x00, 1'048'576 + 4321, 0x7C); // spans more than one read chunk
    write_file("bin/boot.bin", boot);
    write_file("bin/app.bin", app);
    const CrcSum sum = crc_of_images({{"bin/boot.bin", 0x1000}, {"bin/app.bin", 0x10000}});
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.value, quorben::test::zlib_reference_crc({boot, app}, {0x1000, 0x10000}));
}

// The CRC of no image is 00000000, which a station would compare as a value.
TEST_F(CrcOfImages, AnEmptyListHasNoValue) {
    const CrcSum none = crc_of_images({});
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(none.value.empty());
    ASSERT_EQ(none.problems.size(), 1u);
    EXPECT_EQ(none.problems[0], kNoImageToSum);
}

TEST_F(CrcOfImages, AnImageThatChangedSinceTheCheckGivesNoValue) {
    write_file("bin/boot.bin", image(0x02, 0x20, 64));
    write_file("bin/empty.bin", std::vector<std::uint8_t>{});
    const CrcSum sum =
        crc_of_images({{"bin/boot.bin", 0x0}, {"bin/gone.bin", 0x1000}, {"bin/empty.bin", 0x8000}, {"bin", 0x9000}});
    EXPECT_FALSE(sum.ok());
    EXPECT_TRUE(sum.value.empty());
    ASSERT_EQ(sum.problems.size(), 3u);
    EXPECT_EQ(sum.problems[0], "image 'bin/gone.bin': no such file");
    EXPECT_EQ(sum.problems[1], "image 'bin/empty.bin': file is empty");
    EXPECT_EQ(sum.problems[2], "image 'bin': not a regular file");
}

} // namespace
} // namespace quorben::workspace
