// One base-16 grammar for image offsets and the sector-protect settings.
#include "engine/offset_text.h"
#include "engine/write_checks.h"
#include "link/errors.h"

#include <gtest/gtest.h>

namespace quorben::engine {
namespace {

// Outer white space is dropped, then come an optional sign, an optional 0x in either case, and the
// digits. An underscore is taken only singly and between two digits, so 7E_000 passes while 1__0
// and 0x_10 do not. A number too large for 64 bits is refused, not wrapped.
TEST(OffsetText, ParsesBase16AsTyped) {
    struct Case {
        const char* text;
        // An empty optional means the text was refused, which keeps a refusal apart from a valid
        // 0.
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"1000", 0x1000},
        {"0x1000", 0x1000},
        {"  0X1000 \t", 0x1000},
        {"7e000", 0x7E000},
        {"0x7E_000", 0x7E000},
        {"-10", -16},
        {"+0x10", 16},
        {"0", 0},
        {"\r\n0xe000\n", 0xE000},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0x", std::nullopt},
        {"10g", std::nullopt},
        {"1__0", std::nullopt},
        {"_10", std::nullopt},
        {"10_", std::nullopt},
        {"0x_10", std::nullopt},
        {"0x 10", std::nullopt},
        {"1 0", std::nullopt},
        {"--10", std::nullopt},
        {"0x-10", std::nullopt},
        {"ffffffffffffffffff", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_hex_text(c.text), c.value) << '"' << c.text << '"';
}

TEST(OffsetText, FlashOffsetMustFitTheAddressField) {
    // The largest 32-bit value passes and the next one up is refused. The sign is judged by the
    // value, so -0 is still 0.
    EXPECT_EQ(parse_flash_offset("0xFFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_flash_offset("0x100000000"), std::nullopt);
    EXPECT_EQ(parse_flash_offset("-0x1000"), std::nullopt);
    EXPECT_EQ(parse_flash_offset("-0"), 0u);
}

// The sector-protect settings take the same texts as an image offset, no more.
TEST(OffsetText, SectorProtectRegionUsesTheSameGrammar) {
    const ProtectedRegion r = protected_region(" 0xE_000 ", "3000");
    EXPECT_EQ(r.start, 0xE000u);
    EXPECT_EQ(r.size, 0x3000u);
    for (const auto& [start, size] : std::vector<std::pair<const char*, const char*>>{
             {"0xe000", "0x"}, {"-0x1000", "0x3000"}, {"0x100000000", "0x10"}, {"e000h", "0x10"}, {"", "0x10"}}) {
        try {
            (void)protected_region(start, size);
            ADD_FAILURE() << "accepted \"" << start << "\"/\"" << size << '"';
        } catch (const zantool::FatalError& e) {
            // The message must quote the start text even where the size is the bad half, as with
            // 0xe000 and 0x.
            EXPECT_NE(std::string(e.what()).find(start), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace quorben::engine
