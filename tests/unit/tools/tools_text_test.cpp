// The chip information page's texts and names, which operators and scripts
// read: region parsing, dump names, the pass line, the page's choices.
#include "tools/chip_actions.h"
#include "tools/chip_info_tool.h"
#include "tools/dump_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quorben::tools {
namespace {

// Both fields are read as hex with or without the prefix, so "1000" is 0x1000. Blanks at the ends,
// a plus sign and single underscores between digits pass; an inner blank, a doubled underscore, a
// minus or a value above 32 bits does not. A region may end exactly at the top of the address
// space: 0xffffff00 plus 0x100 passes, one byte higher fails.
TEST(ToolTexts, ReadRegionParsing) {
    using P = RegionProblem;
    const struct {
        const char* address;
        const char* size;
        P problem;
        std::uint32_t at;
        std::uint32_t len;
    } cases[] = {
        {"0x1000", "0x100", P::None, 0x1000, 0x100},
        {"1000", "100", P::None, 0x1000, 0x100},
        {" 0X1_000\t", "+0x10_0", P::None, 0x1000, 0x100},
        {"0xffffff00", "0x100", P::None, 0xFFFFFF00, 0x100},
        {"0xffffff01", "0x100", P::BeyondAddressSpace, 0xFFFFFF01, 0x100},
        {"", "0x100", P::BadAddress, 0, 0},
        {"0x", "0x100", P::BadAddress, 0, 0},
        {"-0x1", "0x100", P::BadAddress, 0, 0},
        {"0x1__0", "0x100", P::BadAddress, 0, 0},
        {"0x100000000", "0x100", P::BadAddress, 0, 0},
        {"0x0", "0x1 0", P::BadSize, 0, 0},
        {"0x0", "-0x100", P::BadSize, 0, 0},
        {"0x0", "0x0", P::ZeroSize, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " / " + c.size);
        const ParsedRegion p = parse_read_region(c.address, c.size);
        EXPECT_EQ(p.problem, c.problem);
        // A region that runs past the end still reports the parsed numbers; the other problems
        // leave nothing worth comparing.
        if (c.problem == P::None || c.problem == P::BeyondAddressSpace) {
            EXPECT_EQ(p.region.address, c.at);
            EXPECT_EQ(p.region.size, c.len);
        }
    }
}

// The stamp follows the local time zone, so the zone is pinned to UTC first. Address and size go
// into the dump name as typed, including the blank in " 100".
TEST(ToolTexts, DumpNamesAndPassLine) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto when = std::chrono::system_clock::from_time_t(1700000000); // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(dump_time_stamp(when), "20231114_221320");
    EXPECT_EQ(flash_dump_path("02510bee710c", "0x1000", " 100", when),
              std::filesystem::path("./flash_dump/02510bee710c_0x1000_ 100_20231114_221320.bin"));
    EXPECT_EQ(efuse_dump_path("02510bee710c", when),
              std::filesystem::path("./efuse_dump/02510bee710c_20231114_221320.txt"));

    // The rate is 256 * 8 bits / 0.5 s = 4096 bit/s, shown as 4.1 kbit/s. With a time of zero the
    // rate is left out instead of divided.
    EXPECT_EQ(read_pass_text(256, 0x1000, 0.5), "Read 256 bytes at 0x00001000 in 0.5 seconds (4.1 kbit/s)...");
    EXPECT_EQ(read_pass_text(256, 0x1000, 0.0), "Read 256 bytes at 0x00001000 in 0.0 seconds...");
    // 4096 of 65536 is 6.25 percent, shown as 6.
    EXPECT_EQ(progress_text(4096, 65536), "4096 (6 %)");
}

TEST(ToolTexts, PageChoices) {
    // Begin and end come from two separate calls, which form one range only if both refer to the
    // same storage.
    EXPECT_EQ(
        std::vector<std::uint32_t>(chip_info_baud_choices("ZAN7100").begin(), chip_info_baud_choices("ZAN7100").end()),
        (std::vector<std::uint32_t>{115200, 230400, 460800, 921600}));
    for (const char* chip : {"ZAN50", "ZAN50M1", "ZAN50R51", "ZAN50V1"})
        EXPECT_EQ(std::vector<std::uint32_t>(chip_info_baud_choices(chip).begin(), chip_info_baud_choices(chip).end()),
                  (std::vector<std::uint32_t>{115200, 230400, 460800, 576000, 921600}))
            << chip;
    const auto ports = initial_port_entries();
    ASSERT_EQ(ports.size(), 254u);
    EXPECT_EQ(ports.front(), "COM1");
    EXPECT_EQ(ports.back(), "COM254");
    EXPECT_EQ(port_from_text(" \r\n/dev/ttyUSB0 \n"), "/dev/ttyUSB0");
    // Blanks, CR and LF are stripped from the ends, but a tab is kept.
    EXPECT_EQ(port_from_text("\tCOM3"), "\tCOM3");
    EXPECT_EQ(baud_from_text("921600"), 921600u);
    EXPECT_EQ(baud_from_text("fast"), 0u);
    // The last two characters are letters. The text must be a number to its end, so the leading
    // 9216 is not used.
    EXPECT_EQ(baud_from_text("9216OO"), 0u);
}

} // namespace
} // namespace quorben::tools
