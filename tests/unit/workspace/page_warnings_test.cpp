// The erase question and the security banner of a download page.
#include "workspace/page_warnings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

// One port is named within the question itself. From two on, the question gives their count and
// lists them one to a line, and a port without a device says so instead of leaving empty brackets.
TEST(EraseQuestion, NamesEveryPortAndItsDevice) {
    EXPECT_EQ(erase_question({{3, "/dev/ttyUSB2"}}),
              "Erase the whole flash of the chip on DownloadPanel 3 (/dev/ttyUSB2)?\n\n"
              "Every image and setting in it is lost.");
    EXPECT_EQ(erase_question({{1, "/dev/quorben/station-01"}, {2, ""}}),
              "Erase the whole flash of the chips on these 2 ports?\n\n"
              "DownloadPanel 1 (/dev/quorben/station-01)\nDownloadPanel 2 (no port set)\n\n"
              "Every image and setting in them is lost.");
}

// One row of the banner table: the chip picks the security table, and the three flags are the only
// settings changed from their defaults.
struct BannerCase {
    const char* name;
    const char* chip;
    bool secure_boot;
    bool encryption;
    bool keys_saved;
    const char* expected; // empty: no banner
};

class SecurityBanner : public ::testing::TestWithParam<BannerCase> {};

TEST_P(SecurityBanner, SaysWhatIsOnThatItBurnsForGoodAndWhetherKeysAreSaved) {
    const BannerCase& c = GetParam();
    const engine::ModelSecurityTable* table = engine::model_security_table(c.chip);
    // The table is dereferenced below, so a chip without one must end the test here.
    ASSERT_TRUE(table);
    engine::SecuritySettings s;
    s.secure_boot_en = c.secure_boot;
    s.flash_encryption_en = c.encryption;
    s.keys_save_enable = c.keys_saved;
    const auto text = security_banner_text(*table, s);
    // An empty expected text stands for no banner at all, which the function reports as an empty
    // optional, not as an empty string. The return keeps this case from the assertion that a text
    // exists.
    if (std::string(c.expected).empty()) {
        EXPECT_FALSE(text) << *text;
        return;
    }
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.expected);
}

// Saving keys brings up no banner by itself, as the first row shows. The sentence on saved keys
// depends on flash encryption: with secure boot alone the banner says that no encryption key is
// made, whatever keys_save_enable holds.
INSTANTIATE_TEST_SUITE_P(
    PageWarnings, SecurityBanner,
    ::testing::Values(
        BannerCase{"off", "ZAN50R2", false, false, true, ""},
        BannerCase{"encryption_keys_saved", "ZAN50R2", false, true, true,
                   "SECURITY ON: flash encryption. Every chip written gets these eFuses burnt for good; they cannot "
                   "be undone. Keys are saved (keys_save_enable on)."},
        BannerCase{"both_keys_not_saved", "ZAN50R2", true, true, false,
                   "SECURITY ON: secure boot, flash encryption. Every chip written gets these eFuses burnt for good; "
                   "they cannot be undone. Keys are NOT saved (keys_save_enable off): no copy of a chip's key is "
                   "kept."},
        BannerCase{"secure_boot_with_version", "ZAN50", true, false, false,
                   "SECURITY ON: secure boot (version 2). Every chip written gets these eFuses burnt for good; they "
                   "cannot be undone. No flash encryption key is made."}),
    [](const ::testing::TestParamInfo<BannerCase>& i) { return std::string(i.param.name); });

TEST(SecurityBannerText, NamesTheExtraFusesAndTheSharedKey) {
    const engine::ModelSecurityTable* table = engine::model_security_table("ZAN50R2");
    ASSERT_TRUE(table);
    // Guards the two uses of options.front() below, which need at least one entry.
    ASSERT_FALSE(table->options.empty());
    engine::SecuritySettings s;
    s.flash_encryption_en = true;
    s.flash_encryption_use_same_key_enable = true;
    s.flash_encryption_use_same_key_path = "keys/line.bin";
    // The fuse is taken from the chip's own table and its name is built into the expected text, so
    // the test does not depend on which option comes first.
    s.bit_config.push_back({table->options.front(), 1});
    // A missing banner becomes an empty string, so the searches below fail with a message instead
    // of reading an empty optional.
    const std::string text = security_banner_text(*table, s).value_or("");
    EXPECT_NE(text.find(fmt::format("Also burnt: {}.", table->options.front().option)), std::string::npos) << text;
    EXPECT_NE(text.find("Every chip gets the one key of keys/line.bin."), std::string::npos) << text;
}

// This overload takes the chip's name alone, and gives no text for this chip.
TEST(SecurityBannerText, NoneForAFirstGenerationChip) { EXPECT_FALSE(security_banner_text("ZAN7100")); }

} // namespace
} // namespace quorben::workspace
