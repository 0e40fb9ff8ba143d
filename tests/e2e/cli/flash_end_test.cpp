// Images past the end of the chip's flash are refused before the first block,
// by a message that says so.
#include "cli_run.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Both generations: the secure family writes through its own step.
class FlashEnd : public ::testing::TestWithParam<std::string> {};

// One chip serves all the cases of a model. Each case rewrites the settings file, runs the CLI to
// its end and checks the error text and the summary; the flash is read once at the end, so a stray
// write by any case is caught there.
TEST_P(FlashEnd, ImagesPastTheEndAreRefusedBeforeTheFirstBlock) {
    const std::string model = GetParam();
    std::string folder = model;
    std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return std::tolower(c); });
    TempDir tmp;
    const fs::path work = tmp / "work";
    const VirtualChip chip(model);
    // 8u << 20 is 0x800000 bytes, twice the 4MB flash. The 0x3C fill differs from 0xFF, so written
    // bytes can be told from untouched ones.
    write_file(work / "big.bin", Bytes(8u << 20, 0x3C));
    write_file(work / "app.bin", Bytes(64u << 10, 0x3C));

    // The expected end is address plus size: 0x3F8000 + 0x10000 = 0x408000, which is 0x8000 past
    // 4MB. From 0xFFFFFFFF the sum is 0x10000ffff; cut to 32 bits it would be 0xffff and seem to
    // fit. The 2MB case ends at 0x208000, inside the detected 4MB, so only the setting can refuse
    // it.
    struct Case {
        const char* image;
        // With an explicit size, the message must also name flash_size as the source of the limit.
        const char* flash_size; // the ZANTOOL_PARAM setting; "keep": the detected 4MB
        std::vector<std::string> says;
    } cases[] = {
        {"big.bin@0", "keep", {"big.bin", "ends at 0x800000", "4MB", "0x400000"}},
        {"app.bin@0x3F8000", "keep", {"app.bin", "ends at 0x408000", "4MB"}},
        {"app.bin@0x400000", "keep", {"app.bin", "ends at 0x410000", "4MB"}},
        {"app.bin@0xFFFFFFFF", "keep", {"app.bin", "ends at 0x10000ffff"}},
        {"app.bin@0x3F8000", "4MB", {"app.bin", "ends at 0x408000", "4MB", "flash_size"}},
        {"app.bin@0x1F8000", "2MB", {"app.bin", "ends at 0x208000", "2MB", "flash_size"}},
    };
    for (const Case& c : cases) {
        // Adds the image and setting to each failure, which the shared loop body would otherwise
        // not tell apart.
        SCOPED_TRACE(std::string(c.image) + " with flash_size " + c.flash_size);
        write_text(work / "configure" / folder / "spi_download.conf",
                   std::string("[ZANTOOL_PARAM]\nflash_size = ") + c.flash_size + "\n");
        const CliResult r = run_cli({"download", "--workdir", work.string(), "--chip", model, "--port", chip.port(),
                                     "--image", c.image, "--json"},
                                    tmp.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const std::string& part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        // Not a transfer failure, and no advice to use an option the tool lacks.
        for (const char* wrong : {"--flash-size", "baud rate", "Flash will be erased"})
            EXPECT_EQ(r.err.find(wrong), std::string::npos) << wrong << "\n" << r.err;

        // Declared inside the loop, so a case without a summary cannot pass on the one before it.
        nlohmann::json summary;
        for (const std::string& line : r.out_lines())
            if (nlohmann::json::accept(line) && nlohmann::json::parse(line).value("event", "") == "summary")
                summary = nlohmann::json::parse(line);
        ASSERT_FALSE(summary.is_null()) << r.out;
        EXPECT_EQ(summary["state"], "ZAN_DL_DOWNLOAD_ERROR");
        // No bytes sent proves the refusal came before the transfer, not partway through it.
        EXPECT_EQ(summary["wire_bytes"], 0);
        // Guards the get below, which throws when the message is not a string.
        ASSERT_TRUE(summary["message"].is_string()) << summary.dump();
        EXPECT_EQ(summary["message"].get<std::string>().find("baud"), std::string::npos) << summary.dump();
    }
    const Bytes flash = chip.flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }))
        << "nothing was written";
}

// The model itself becomes the test's suffix, so it must be made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Models, FlashEnd, ::testing::Values("ZAN7100", "ZAN50R2"),
                         [](const auto& p) { return p.param; });

} // namespace
} // namespace quorben::test
