// A write under flash encryption is read back like a plain one: the chip's
// MD5 of each image's place is compared with the ciphertext of the key that
// was burnt (or, on a chip that holds its key, of the key its lost download
// kept), so a flash that does not hold it fails the download.
#include "secure_download_fixture.h"

namespace sdtest {
namespace {

struct VerifyCase {
    const char* name;
    std::string model;
    // Program commands after which the chip is lost in a first download, before the faulty one; 0: none.
    int lost_after;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class EncryptedWrite : public SecureDownload, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(EncryptedWrite, WhoseFlashDoesNotMatchFailsTheDownload) {
    const VerifyCase& c = GetParam();
    const std::vector<std::string> images{image("bin/boot.bin", image_bytes(0x3000, 71, true), boot_offset(c.model)),
                                          image("bin/app.bin", image_bytes(0x5000, 72, false), kAppOffset)};
    std::vector<std::string> faults{"--fault", "bad-md5"};
    auto chip = this->chip(
        c.model, "chip",
        c.lost_after ? std::vector<std::string>{"--fault", "efuse-vanish-after:" + std::to_string(c.lost_after)}
                     : faults);
    std::string settings = "[FLASH ENCRYPTION]\nflash_encryption_en = True\n";
    if (c.lost_after) {
        // Lost after its enable burn: its ROM now encrypts what it is sent, with the key burnt next.
        conf(c.model, "security.conf", settings);
        EXPECT_NE(download(*chip, images).status, 0);
        chip->options().extra.erase(std::ranges::find(chip->options().extra, "--fault"), chip->options().extra.end());
        chip->options().extra.insert(chip->options().extra.end(), faults.begin(), faults.end());
        chip->restart();
        settings += "[SECURE OTHER CONFIG]\nflash_force_write_enable = True\n";
    }
    conf(c.model, "security.conf", settings);
    const CliResult r = download(*chip, images);
    const Json s = summary(r);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s.value("passed", true), false) << s.dump();
    EXPECT_EQ(s.value("message_number", Json()), Json(19)) << s.dump();
    EXPECT_NE(visible_text(r).find("MD5 of file does not match data in flash!"), std::string::npos) << r.out;
    expect_no_key_text(r, {flash_key_file(*chip)});
}

INSTANTIATE_TEST_SUITE_P(Models, EncryptedWrite,
                         ::testing::Values(VerifyCase{"R2FirstProvisioning", "ZAN50R2", 0},
                                           VerifyCase{"Zan50FirstProvisioning", "ZAN50", 0},
                                           VerifyCase{"R2ForcedOntoAChipThatEncrypts", "ZAN50R2", 1},
                                           // Lost after its key and its protection: verified with the key file kept.
                                           VerifyCase{"R2ForcedOntoAChipThatHoldsItsKey", "ZAN50R2", 4}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace sdtest
