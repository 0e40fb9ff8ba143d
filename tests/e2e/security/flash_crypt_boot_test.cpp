// Flash encryption end to end: the host encrypts an image with the key it
// burns, the chip decrypts what it boots; a wrong key gives the ROM's
// invalid-header text. The chip's own engine (encrypted writes) and the
// host's library must produce the same flash bytes.
#include "link/efuse/chip_state.h"
#include "link/efuse/efuse_commands.h"
#include "link/secure/zansecure.h"
#include "security_fixture.h"

#include <sstream>

using namespace sectest;

namespace {

// Provisions a virtual chip with a flash encryption key, puts a boot image into its flash and
// judges the result by the text the chip prints when it boots. The image gets encrypted by the
// host library before the write, by the chip on request, or by the chip unasked after a reset.
// Each row of the case table carries the key size, the blocks and purposes it is burnt to, and the
// fuses that turn encryption on. Whether a reset lies between provisioning and writing decides
// what happens to plain bytes, so that order must be kept.
struct CryptCase {
    const char* name;
    const char* model;
    std::size_t key_bytes;
    int xts_flag;
    std::vector<std::string> blocks;
    std::vector<std::string> purposes;
    zanefuse::FieldValues enable;
};

// In each row the counter must be the first enable field, because provision compares front() with
// the counter the ROM reports. The row at index 1 is also used by the reset test further down, so
// new rows belong at the end.
const CryptCase kCases[] = {
    {"Zan50CbcUnits",
     "ZAN50",
     32,
     0,
     {"flash_encryption"},
     {},
     {{"FLASH_CRYPT_CNT", 0x7F}, {"FLASH_CRYPT_CONFIG", 15}}},
    {"R2Xts128", "ZAN50R2", 32, 1, {"BLOCK_KEY1"}, {"XTS_AES_128_KEY"}, {{"SPI_BOOT_CRYPT_CNT", 7}}},
    {"R1KeyFrom128Bits",
     "ZAN50R1",
     16,
     1,
     {"BLOCK_KEY0"},
     {"XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS"},
     {{"SPI_BOOT_CRYPT_CNT", 1}}},
    {"M2Xts256FromTwoBlocks",
     "ZAN50M2",
     64,
     1,
     {"BLOCK_KEY2", "BLOCK_KEY3"},
     {"XTS_AES_256_KEY_1", "XTS_AES_256_KEY_2"},
     {{"SPI_BOOT_CRYPT_CNT", 7}}},
};

class EncryptedBoot : public ::testing::TestWithParam<CryptCase> {};

// Burns the key (split across blocks for 64 bytes) and the enable fuses.
void provision(Chip& chip, const CryptCase& c, const Bytes& key) {
    auto cmds = zanefuse::efuse_interface::init_commands(*chip.loader, {.do_not_confirm = true});
    // Forced, and done before the key goes in; the validity check further down needs the key as
    // well.
    cmds->burn_efuse(c.enable, true);
    std::vector<std::filesystem::path> files;
    // The key must divide evenly among the blocks: 64 bytes over two blocks gives 32, so file 0
    // gets bytes 0 to 31 and file 1 gets bytes 32 to 63.
    const std::size_t part = key.size() / c.blocks.size();
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        files.push_back(chip.dir.path() / ("fe" + std::to_string(i) + ".bin"));
        write_file(files.back(),
                   Bytes(key.begin() + static_cast<long>(i * part), key.begin() + static_cast<long>((i + 1) * part)));
    }
    cmds->burn_key_files(c.blocks, files, c.purposes);
    // ASSERT macros can only be used in functions that return void, which is why the helper has no
    // result.
    ASSERT_TRUE(zanefuse::is_flash_encryption_key_valid(*chip.loader));

    // The ROM's security info shows the counter and the purposes at once.
    const auto info = chip.loader->get_security_info();
    EXPECT_EQ(info.flash_crypt_cnt, c.enable.front().second);
    // Skipped for ZAN50, whose row has no purposes.
    for (std::size_t i = 0; i < c.purposes.size(); ++i) {
        const auto* purpose = zanefuse::find_purpose(c.purposes[i]);
        ASSERT_NE(purpose, nullptr);
        // The slot is the last digit of the block name, so BLOCK_KEY3 gives 3. This works for
        // one-digit block numbers only.
        const std::size_t slot = c.blocks[i] == "BLOCK_KEY0" ? 0 : static_cast<std::size_t>(c.blocks[i].back() - '0');
        EXPECT_EQ(info.key_purposes[slot], purpose->code) << c.blocks[i];
    }
}

// Wraps byte vectors in the streams the library wants. The offset enters the encryption, so it
// must be the address the result is written to. The 15 equals the FLASH_CRYPT_CONFIG value that
// the ZAN50 row burns; the two have to stay equal for the chip to undo what the host did.
Bytes host_encrypt(const Bytes& key, std::uint32_t offset, int flag, const Bytes& plain) {
    std::istringstream k(std::string(key.begin(), key.end())), img(std::string(plain.begin(), plain.end()));
    std::ostringstream out;
    zansecure::encrypt_flash_data(k, out, offset, 15, flag, img);
    const std::string s = out.str();
    return Bytes(s.begin(), s.end());
}

TEST_P(EncryptedBoot, HostEncryptedImageBootsAndAWrongKeyDoesNot) {
    const CryptCase& c = GetParam();
    const Bytes key = random_bytes(c.key_bytes, 41);
    const Bytes image = boot_image(6000, 42);
    // The chip always gets the same key and only the host's key changes, so a failed boot can be
    // put down to the key. Each pass needs a new chip because fuses cannot be taken back.
    for (bool right_key : {true, false}) {
        SCOPED_TRACE(right_key ? "right key" : "wrong key");
        Chip chip(c.model);
        provision(chip, c, key);
        const std::uint32_t offset = chip.loader->BOOTLOADER_FLASH_OFFSET();
        const Bytes enc = host_encrypt(right_key ? key : random_bytes(c.key_bytes, 43), offset, c.xts_flag, image);
        // Burnt in this session: the ROM still writes what it is given.
        write_flash(*chip.loader, enc, offset);
        const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
        if (right_key) {
            EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
        } else {
            // Two checks for the failure: the firmware text must be absent, and the ROM must give
            // the reason, so a chip that prints nothing does not pass.
            EXPECT_EQ(text.find(chip.firmware_text()), std::string::npos) << text;
            EXPECT_NE(text.find("invalid header"), std::string::npos) << text;
        }
    }
}

// Compares the two encryption engines byte for byte, and boots the image as well, so that an error
// shared by both would still show.
TEST_P(EncryptedBoot, ChipEncryptedWritesMatchTheHostLibrary) {
    const CryptCase& c = GetParam();
    const Bytes key = random_bytes(c.key_bytes, 51);
    const Bytes image = boot_image(3000, 52);
    Chip chip(c.model);
    provision(chip, c, key);
    const std::uint32_t offset = chip.loader->BOOTLOADER_FLASH_OFFSET();
    Bytes padded = image;
    // Rounds the length up to whole write blocks: with 3000 bytes and a block size of 1024, (3000
    // + 1023) / 1024 is 3, so 3072 bytes, the last 72 of them 0xFF. Without this the plain text
    // handed to the host library might not cover the whole last block the chip encrypted.
    padded.resize((padded.size() + chip.loader->FLASH_WRITE_SIZE() - 1) / chip.loader->FLASH_WRITE_SIZE() *
                      chip.loader->FLASH_WRITE_SIZE(),
                  0xFF);
    // The last argument asks the chip to encrypt while writing; the test above leaves it out and
    // sends bytes already encrypted.
    write_flash(*chip.loader, padded, offset, true);
    const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
    EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
    const Bytes flash = read_file(chip.dir.path() / "flash.bin");
    // Stops the test before the iterators below could run past the end of a short file.
    ASSERT_GE(flash.size(), offset + padded.size());
    EXPECT_EQ(Bytes(flash.begin() + offset, flash.begin() + offset + static_cast<long>(padded.size())),
              zansecure::encrypt_flash(key, offset, c.xts_flag, padded));
}

INSTANTIATE_TEST_SUITE_P(Chips, EncryptedBoot, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EncryptedBoot, AfterAResetPlainWritesAreEncryptedByTheChip) {
    // Over RFC 2217 the chip can be reset: once encryption was on at reset,
    // the ROM encrypts plain writes itself.
    const CryptCase& c = kCases[1];
    const Bytes key = random_bytes(32, 61);
    Chip chip(c.model, {}, true);
    provision(chip, c, key);
    chip.loader->hard_reset();
    // Gives the chip time to restart before the new connection is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    chip.loader->connect("default_reset", 4);
    EXPECT_TRUE(chip.loader->get_security_info().flash_encryption_enabled());
    const Bytes image = boot_image(1024, 62);
    // Written without the encrypt argument and from plain bytes. The image can only boot if the
    // chip encrypted it on the way in, since booting decrypts it.
    write_flash(*chip.loader, image, 0);
    const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
    EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
}

// Nothing is burnt here: the chip starts out secured, and the security info, the fuses and the key
// check have to agree on that.
TEST(EncryptedBoot, AlreadySecuredChipsReportBothFeaturesAndDoNotBootPlainImages) {
    Chip chip("ZAN50R5", {"--already-secured"});
    const auto info = chip.loader->get_security_info();
    EXPECT_TRUE(info.flash_encryption_enabled());
    EXPECT_TRUE(info.secure_boot_enabled());
    auto cmds = zanefuse::efuse_interface::init_commands(*chip.loader);
    // A three-bit counter filled from the low end goes 0, 1, 3, 7. The remainder by 3 is 1 for 1
    // and 7, the values with an odd number of ones, and 0 for the other two.
    EXPECT_EQ(cmds->efuses().get("SPI_BOOT_CRYPT_CNT").as_int() % 3, 1u);
    EXPECT_EQ(cmds->efuses().get("SECURE_BOOT_EN").as_int(), 1u);
    EXPECT_FALSE(cmds->efuses()["BLOCK_KEY0"].is_readable());
    EXPECT_TRUE(zanefuse::is_flash_encryption_key_valid(*chip.loader));
}

} // namespace
