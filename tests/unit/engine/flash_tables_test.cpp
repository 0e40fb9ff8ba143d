// Identification tables, the header size update, the write layout checks,
// the flash pin option and the raw baud-switch packet.
#include "engine/err_define.h"
#include "engine/my_param.h"
#include "engine/value_dict.h"
#include "engine/write_checks.h"
#include "engine/zan7100_downloader.h"

#include <gtest/gtest.h>

using namespace quorben::engine;

// Checks the functions that turn chip readings and option text into values, mostly as tables of
// cases walked by one loop. A packed flash id is split into a maker and a device id, and the
// device id then selects the mode, the size text and the size code written into an image header.
// Layout cases go through run_layout, which reduces the checker's exceptions to a short word. The
// pin tests follow the option from its text to five numbers and on to the packed attach value.
TEST(FlashTables, DecodeIdentification) {
    // maker 0xEF, type 0x40, capacity 0x16 packed as the link library gives it.
    const FlashIdentity id = decode_flash_id(0x1640EF);
    EXPECT_EQ(id.manufacturer_id, 0xEF);
    // The two upper bytes change places: 0x1640EF has 0x40 in the middle and 0x16 on top, and the
    // device id puts the type first, 0x4016.
    EXPECT_EQ(id.device_id, 0x4016);
    EXPECT_EQ(flash_vendor(id.manufacturer_id), "WB");
    EXPECT_EQ(flash_mode(id.device_id), "QUAD");
    // The low byte of the device id is the capacity as a power of two: 0x16 is 22, and 2 to the
    // 22nd is 4 MB.
    EXPECT_EQ(flash_size_text(id.device_id), "4MB");

    // Same capacity byte as above; only the type byte changes, and it alone decides the mode. A
    // type that is not in the table gives no value instead of a guess.
    EXPECT_EQ(flash_mode(0x3016), "DUAL");
    EXPECT_FALSE(flash_mode(0x5016).has_value());
    EXPECT_FALSE(flash_vendor(0x12).has_value());
    EXPECT_FALSE(flash_size_text(0x4023).has_value());
    EXPECT_FALSE(flash_vendor(-1).has_value()); // not read yet
    EXPECT_EQ(flash_vendor(0x46), "XMC");
}

TEST(FlashTables, StrictXmcCheck) {
    struct Case {
        std::uint32_t jedec;
        bool strict;
    } cases[] = {
        {0x184020, true},  // type 0x40, capacity 0x18
        {0x124020, false}, // capacity below the range: needs the wake-up
        {0x204020, true},  {0x214020, false}, {0x174120, true},  {0x164120, false},
        {0x155020, true},  {0x175020, false}, {0x1840EF, false}, // not XMC
    };
    // The low byte must be 0x20: 0x1840EF fails with the type and capacity of the first case. The
    // capacities accepted depend on the type: type 0x40 takes 0x20 but not 0x21, type 0x41 takes
    // 0x17 but not 0x16, and type 0x50 takes 0x15 but not 0x17.
    for (const auto& c : cases) EXPECT_EQ(is_xmc_chip_strict(c.jedec), c.strict) << std::hex << c.jedec;
}

TEST(HeaderPatch, SizeNibbleReplacedFrequencyKept) {
    // Before and after are byte 3 of the image header. Its high nibble is the size code and its
    // low nibble the frequency, so 0x2F with an 8 MB flash becomes 0x8F. The code depends on the
    // chip as well as the size: 1 means 256 KB on ZAN7100 but 2 MB (device id 0x4015) on ZAN50R4.
    struct Case {
        const char* chip;
        int device_id;
        std::uint8_t before, after;
    } cases[] = {
        {"ZAN7100", 0x4017, 0x2F, 0x8F}, // 8MB -> 8
        {"ZAN50", 0x4016, 0x2F, 0x2F},   // 4MB -> 2
        {"ZAN50M1", 0x4018, 0x00, 0x40}, // 16MB -> 4
        {"ZAN7100", 0x4012, 0xF3, 0x13}, // 256KB -> 1
        {"ZAN50R4", 0x4015, 0x0A, 0x1A}, // the family's codes for models without their own
        {"ZAN50-V1", 0x4018, 0xFF, 0x4F},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> image{0xE9, 0x03, 0x02, c.before, 0x11, 0x22};
        const auto len = image.size();
        EXPECT_EQ(patch_header_flash_size(image, *zantool::find_chip(c.chip), c.device_id), HeaderPatch::Patched);
        EXPECT_EQ(image[3], c.after) << c.chip;
        EXPECT_EQ(image.size(), len);
        // The byte before the size byte has to come through unchanged.
        EXPECT_EQ(image[2], 0x02);
    }
}

TEST(HeaderPatch, RefusalsAndImagesLeftAlone) {
    std::vector<std::uint8_t> not_image{0x00, 0x03, 0x02, 0x2F};
    const zantool::ChipInfo& zan7100 = zantool::chip_info(zantool::ChipId::ZAN7100);
    // Data that does not start with 0xE9 is reported by the return value and left alone, so files
    // that are not images can still pass through. Only a real image that cannot be patched throws.
    EXPECT_EQ(patch_header_flash_size(not_image, zan7100, 0x4016), HeaderPatch::NotAnImage);
    EXPECT_EQ(not_image[3], 0x2F);

    // These all start with 0xE9, so they get past the image test and must fail for the reason
    // named. The short one ends before byte 3, the byte to be patched.
    struct Bad {
        const char* what;
        std::vector<std::uint8_t> image;
        const char* chip;
        int device_id;
    } bad[] = {
        {"short image", {0xE9, 0x03, 0x02}, "ZAN7100", 0x4016},
        {"unknown capacity", {0xE9, 0, 0, 0x2F}, "ZAN7100", 0x4023},
        {"256KB on the family", {0xE9, 0, 0, 0x2F}, "ZAN50", 0x4012},
        {"32MB anywhere", {0xE9, 0, 0, 0x2F}, "ZAN7100", 0x4019},
        {"flash id never read", {0xE9, 0, 0, 0x2F}, "ZAN7100", -1},
    };
    // The loop variable is not const because the function patches the image in place.
    for (auto& b : bad)
        EXPECT_THROW(patch_header_flash_size(b.image, *zantool::find_chip(b.chip), b.device_id), zantool::FatalError)
            << b.what;
}

namespace {

struct Img {
    std::uint32_t offset;
    std::uint64_t length;
};

// nullopt: accepted; else the error kind name ("SectorOverlapError" / "FatalError").
std::string run_layout(const std::vector<Img>& images, LayoutRules rules) {
    // One checker serves the whole list, because it judges an image against the ranges it accepted
    // before. A new checker per image would never see an overlap.
    LayoutChecker checker(rules, "ZAN7100");
    try {
        for (const auto& i : images) checker.check("img.bin", i.offset, i.length);
    } catch (const SectorOverlapError&) {
        // A range that touches the protected region raises this same type, so those cases expect
        // overlap too.
        return "overlap";
    } catch (const ImageBeyondFlashError&) {
        return "fit";
    }
    return "ok";
}

} // namespace

TEST(LayoutChecks, OverlapFitAndProtectedRegion) {
    LayoutRules plain;
    LayoutRules sized;
    // The last field tells where the size came from: true for the flash id, false for the
    // flash_size option. It changes the wording of the error, as the next test shows.
    sized.flash_end = FlashEnd{0x100000, "1MB", false};
    LayoutRules four_mb;
    four_mb.flash_end = FlashEnd{0x400000, "4MB", true};
    LayoutRules prot;
    // Covers 0xE000 up to and including 0x10FFF, so 0x11000 is the first free address.
    prot.protect = ProtectedRegion{0xE000, 0x3000};

    // Ranges are compared in whole sectors of 0x1000 bytes. An image at 0x0 of 0x1800 bytes ends
    // at 0x17FF, inside the sector 0x1000 to 0x1FFF, so a next image at 0x1800 collides while one
    // at 0x2000 does not.
    struct Case {
        const char* what;
        std::vector<Img> images;
        // A reference to one of the rule sets above, which therefore have to outlive the table.
        const LayoutRules& rules;
        std::string expect;
    } cases[] = {
        {"next image starts in the sector the previous ends in", {{0x0, 0x1800}, {0x1800, 0x100}}, plain, "overlap"},
        {"next image starts on the following sector boundary", {{0x0, 0x1800}, {0x2000, 0x100}}, plain, "ok"},
        {"exactly one sector does not reach the next", {{0x1000, 0x1000}, {0x2000, 0x10}}, plain, "ok"},
        {"unaligned offset is fine on its own", {{0x1800, 0x10}}, plain, "ok"},
        {"image ends at the flash end", {{0xF0000, 0x10000}}, sized, "ok"},
        {"image one byte beyond the flash end", {{0xF0000, 0x10001}}, sized, "fit"},
        {"8 MB into 4 MB", {{0x0, 0x800000}}, four_mb, "fit"},
        {"64 KB across the end", {{0x3F8000, 0x10000}}, four_mb, "fit"},
        {"64 KB right at the end", {{0x400000, 0x10000}}, four_mb, "fit"},
        {"64 KB at the last address", {{0xFFFFFFFF, 0x10000}}, four_mb, "fit"},
        {"last 64 KB of 4 MB", {{0x3F0000, 0x10000}}, four_mb, "ok"},
        {"past 32-bit addresses, size unknown", {{0xFFFFFFFF, 0x10000}}, plain, "fit"},
        {"last 4 bytes of 32-bit addresses, size unknown", {{0xFFFFFFFC, 0x4}}, plain, "ok"},
        {"range ends the byte before the region", {{0xD000, 0x1000}}, prot, "ok"},
        {"range includes the region's first byte", {{0xD000, 0x1001}}, prot, "overlap"},
        {"range inside the region", {{0xF000, 0x10}}, prot, "overlap"},
        {"range on the region's last sector", {{0x10800, 0x10}}, prot, "overlap"},
        {"first sector after the region", {{0x11000, 0x2000}}, prot, "ok"},
    };
    // The cases at the top of the address space need the end worked out in more than 32 bits:
    // 0xFFFFFFFF plus 0x10000 would wrap to 0xFFFF and look as if it fitted. With no flash size
    // known, an end of exactly 0x100000000 is still accepted.
    for (const auto& c : cases) EXPECT_EQ(run_layout(c.images, c.rules), c.expect) << c.what;
}

TEST(LayoutChecks, ImagePastTheFlashEndIsNamedWithItsEndAndTheSize) {
    struct Case {
        FlashEnd end;
        std::vector<std::string> says;
    } cases[] = {
        {{0x400000, "4MB", true}, {"app.bin", "0x3f8000", "ends at 0x408000", "4MB", "0x400000", "flash id"}},
        {{0x200000, "2MB", false}, {"app.bin", "ends at 0x408000", "2MB", "0x200000", "flash_size", "ZANTOOL_PARAM"}},
    };
    for (const Case& c : cases) {
        LayoutRules rules;
        rules.flash_end = c.end;
        LayoutChecker checker(rules, "ZAN7100");
        try {
            // 0x3F8000 plus 0x10000 ends at 0x408000, which lies past both sizes in the table, so
            // one call serves both cases.
            checker.check("bin/app.bin", 0x3F8000, 0x10000);
            // Without this a checker that accepted the image would let the test pass with nothing
            // checked.
            ADD_FAILURE() << "accepted past " << c.end.size_text;
        } catch (const ImageBeyondFlashError& e) {
            const std::string text = e.what();
            for (const std::string& part : c.says)
                EXPECT_NE(text.find(part), std::string::npos) << part << ": " << text;
            // The tool has no option for it: the text must not send anyone looking for one.
            EXPECT_EQ(text.find("--"), std::string::npos) << text;
        }
    }
}

TEST(SpiConnect, ParsesDefaultPinsAndRejectsTheRest) {
    struct Case {
        const char* text;
        bool is_default;
        std::optional<SpiPins> pins;
        bool error;
    } cases[] = {
        {"default", true, std::nullopt, false},
        {"DEFAULT", true, std::nullopt, false},
        {" Default ", true, std::nullopt, false},
        {"6,17,8,11,16", false, SpiPins{6, 17, 8, 11, 16}, false},
        {"6, 17, 8, 11, 16", false, SpiPins{6, 17, 8, 11, 16}, false},
        {"6,17,8,11", false, std::nullopt, true},
        {"6,17,8,11,16,5", false, std::nullopt, true},
        {"6,17,x,11,16", false, std::nullopt, true},
        {"6,17,8,11,64", false, std::nullopt, true},
        {"-1,17,8,11,16", false, std::nullopt, true},
        {"", false, std::nullopt, true},
        {"6,,8,11,16", false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const SpiConnect s = parse_spi_connect(c.text);
        EXPECT_EQ(s.is_default, c.is_default) << c.text;
        EXPECT_EQ(s.pins, c.pins) << c.text;
        // A text gives one of three results: the default, five pins, or an error with neither. A
        // pin of 64 is refused, in line with the 6-bit fields tested below.
        EXPECT_EQ(!s.error.empty(), c.error) << c.text;
    }
}

TEST(SpiConnect, AttachValueFieldOrder) {
    // The option lists HD before CS, but the packed value has CS at bit 18 and HD at bit 24. The
    // fourth number, 11, therefore lands above the fifth, 16.
    const std::uint32_t v = spi_attach_value({6, 17, 8, 11, 16});
    EXPECT_EQ(v & 0x3F, 6u);          // CLK
    EXPECT_EQ((v >> 6) & 0x3F, 17u);  // Q
    EXPECT_EQ((v >> 12) & 0x3F, 8u);  // D
    EXPECT_EQ((v >> 18) & 0x3F, 16u); // CS
    // Not masked, so the two bits above the HD field must be zero as well.
    EXPECT_EQ(v >> 24, 11u);          // HD
}

TEST(Zan7100Driver, MacTextsDividerAndCrystal) {
    auto [sta, ap] = ZAN7100Downloader::mac_texts({0x02, 0x00, 0x00, 0xAB, 0xCD, 0xFF});
    EXPECT_EQ(sta, "020000ABCDFF");
    EXPECT_EQ(ap, "020000ABCD00"); // no carry into the fifth byte
    // The crystal is baud times divider over two: 115200 times 451 is 51,955,200, and half of that
    // is 25,977,600. The next line takes this measured value to the nominal 26 MHz.
    EXPECT_DOUBLE_EQ(zantool::crystal_from_divider(115200, 451), 25'977'600.0);
    EXPECT_EQ(zantool::nominal_crystal_mhz(25'977'600.0), 26u);
    struct Case {
        std::uint32_t baud, divider;
    } cases[] = {{115200, 451}, {921600, 56}, {460800, 113}, {1500000, 35}};
    // The dividers are 52,000,000 over the baud, rounded to the nearest whole number and not cut
    // off: 460800 gives 112.8 and so 113, while 921600 gives 56.4 and so 56.
    for (const auto& c : cases) EXPECT_EQ(ZAN7100Downloader::baud_divider(c.baud), c.divider) << c.baud;
}
