// The provisioning helpers of the secure-family drivers against virtual chips:
// keys made here land in the right block with the right purpose and the chip
// then boots the image encrypted or digested with them; enable and disable
// fields go in one burn; failures raise the engine's kinds; no key byte
// reaches the log or the console.
#include "config/my_logger.h"
#include "engine/err_define.h"
#include "engine/secure_burn.h"
#include "link/efuse/efuse_tables.h"
#include "link/secure/ossl.h"
#include "security_fixture.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <mutex>
#include <sstream>

using namespace sectest;
using namespace quorben::engine;
namespace fs = std::filesystem;

namespace {

// The engine's log and console lines of one test.
class Capture {
public:
    // The logger writes to log_ through an ostream sink. The console writer is a process-wide hook
    // that captures this object's address, so an instance must stay in place for its whole life
    // and no second one should exist beside it. That is also why copying is deleted.
    Capture() {
        logger = std::make_shared<spdlog::logger>("secure_burn_test",
                                                  std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        // Debug level makes expect_no_key search the debug lines too, which are the likeliest
        // place for a key to slip out.
        logger->set_level(spdlog::level::debug);
        quorben::config::set_console_writer([this](quorben::config::ConsoleStream, std::string_view line) {
            std::lock_guard g(m_);
            console_ += line;
            console_ += '\n';
        });
    }
    // The hook still points at this object, so it has to be replaced before m_ and console_ are
    // destroyed.
    ~Capture() { quorben::config::set_console_writer({}); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string console() const {
        std::lock_guard g(m_);
        return console_;
    }
    // Flushes first so that the returned copy holds what was logged up to this call.
    std::string log() const {
        logger->flush();
        return log_.str();
    }
    // No key in either spelling of hex, not even its first eight bytes.
    void expect_no_key(const Bytes& key) const {
        // Sixteen hex digits are enough to catch a key that was printed in full or cut short after
        // eight bytes. A key under eight bytes is searched whole. The key must not be empty: an
        // empty needle is found at position 0 and both expectations would fail.
        const std::string all = log() + console();
        std::string lower = hex(Bytes(key.begin(), key.begin() + std::min<std::size_t>(8, key.size())));
        std::string upper = lower;
        // Going through unsigned char keeps the argument of toupper in the range the C library
        // defines.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        EXPECT_EQ(all.find(lower), std::string::npos);
        EXPECT_EQ(all.find(upper), std::string::npos);
    }

    quorben::config::Logger logger;

private:
    mutable std::mutex m_;
    std::ostringstream log_;
    std::string console_;
};

// Lowercase hex of the file's SHA-256, the form in which ProvisionedKey::sha256_hex is compared
// below.
std::string sha256_of(const fs::path& p) { return hex(zansecure::ossl::sha256({read_file(p)})); }

// Keeps the nine rwx bits and drops setuid, setgid and sticky, so the result compares directly
// with kOwnerOnly.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Builds a new command object on the chip's loader. Tests call it again after a burn, so that the
// check does not rest on the state held by the object that did the burning.
std::unique_ptr<zanefuse::EfuseCommands> commands(Chip& chip) {
    return zanefuse::efuse_interface::init_commands(*chip.loader, {.do_not_confirm = true});
}

// One row per chip model. The optional digest_block also picks the burn helper: a row without it
// goes through zan50_burn_security_key, a row with it through zan50RM_burn_security_key.
struct ProvisionCase {
    const char* name;
    const char* model;
    std::size_t key_bytes;
    int xts;
    // The flash-encryption counter must stay the first entry, because the test compares
    // enable.front() with the counter that the chip reports.
    zanefuse::FieldValues enable;
    std::optional<int> digest_block; // RM series: a public-key digest burnt beside the flash key
    int flash_block;
    // Listed in burn order, the flash key before the digest. The test matches this list by index
    // with the burnt keys and with their checksums.
    std::vector<std::pair<std::string, std::string>> burnt; // block, purpose
};

// On R1 the 16-byte flash key and the digest share BLOCK_KEY0, so that block appears twice with
// two purposes. R2 gives them separate blocks, the flash key in 1 and the digest in 0.
const ProvisionCase kProvisionCases[] = {
    {"Zan50",
     "ZAN50",
     32,
     0,
     {{"FLASH_CRYPT_CNT", 0x7F}, {"FLASH_CRYPT_CONFIG", 15}},
     std::nullopt,
     0,
     {{"flash_encryption", "flash_encryption"}}},
    {"R1",
     "ZAN50R1",
     16,
     1,
     {{"SPI_BOOT_CRYPT_CNT", 1}},
     0,
     0,
     {{"BLOCK_KEY0", "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS"}, {"BLOCK_KEY0", "SECURE_BOOT_DIGEST"}}},
    {"R2",
     "ZAN50R2",
     32,
     1,
     {{"SPI_BOOT_CRYPT_CNT", 7}},
     0,
     1,
     {{"BLOCK_KEY1", "XTS_AES_128_KEY"}, {"BLOCK_KEY0", "SECURE_BOOT_DIGEST0"}}},
};

class Provision : public ::testing::TestWithParam<ProvisionCase> {};

// The flash-encryption path of a secured download, helper by helper.
TEST_P(Provision, KeysLandWithTheirPurposeAndTheHostEncryptedImageBoots) {
    const ProvisionCase& c = GetParam();
    Capture cap;
    Chip chip(c.model);
    auto cmds = commands(chip);
    // This test does not create the secure folder itself, so generating the key has to work
    // without it.
    const fs::path key = chip.dir / "secure" / "flash_encrypt_key_3.bin";
    // With no read-back text the key comes from the random source, at the length of the model: 16
    // bytes on R1 and 32 on the other two.
    gen_flash_encrypt_key(*chip.loader, key, std::nullopt);
    ASSERT_EQ(read_file(key).size(), c.key_bytes);
    EXPECT_EQ(mode_of(key), kOwnerOnly);

    efuse_enable_security(*cmds, cap.logger, c.enable);
    std::vector<ProvisionedKey> burnt;
    // Grows in the same order as burnt: the flash key's checksum here, the digest's once that file
    // exists.
    std::vector<std::string> sums{sha256_of(key)};
    const fs::path digest = chip.dir / "secure" / "public_key_digest.bin";
    if (c.digest_block) {
        write_file(digest, random_bytes(32, 5));
        sums.push_back(sha256_of(digest));
        zan50RM_burn_security_key(*chip.loader, *cmds, key, c.flash_block, digest, *c.digest_block, cap.logger, &burnt);
        // A readable key block is returned, never printed.
        const std::string block = "BLOCK_KEY" + std::to_string(*c.digest_block);
        EXPECT_FALSE(read_efuse_val(commands(chip)->efuses(), block).as_text().empty());
        // The console line carries the block's name and the word <block> where a plain field would
        // show its value.
        EXPECT_NE(cap.console().find(block + " <block>"), std::string::npos);
        cap.expect_no_key(read_file(digest));
    } else {
        // The third argument is the secure-boot key and the fourth the flash key. Only the flash
        // key is given, so a single entry is expected in burnt.
        zan50_burn_security_key(*cmds, 1, std::nullopt, key, cap.logger, &burnt);
    }
    // Fatal on a mismatch, because the loop below indexes c.burnt and sums with the same i.
    ASSERT_EQ(burnt.size(), c.burnt.size());
    for (std::size_t i = 0; i < burnt.size(); ++i) {
        EXPECT_EQ(burnt[i].block, c.burnt[i].first);
        EXPECT_EQ(burnt[i].purpose, c.burnt[i].second);
        EXPECT_EQ(burnt[i].sha256_hex, sums[i]);
    }
    EXPECT_NE(cap.console().find("burn secure key ..."), std::string::npos);

    // What the chip itself reports: the counter and, per generic slot, the purpose code.
    const auto info = chip.loader->get_security_info();
    EXPECT_EQ(info.flash_crypt_cnt, c.enable.front().second);
    if (std::string(c.model) == "ZAN50R2") {
        // The slot index is the last character of the block name: BLOCK_KEY1 gives '1' - '0' = 1.
        // This holds for single-digit block numbers only.
        for (const auto& [block, purpose] : c.burnt)
            EXPECT_EQ(info.key_purposes[static_cast<std::size_t>(block.back() - '0')],
                      zanefuse::find_purpose(purpose)->code)
                << block;
    }
    if (std::string(c.model) == "ZAN50R1") {
        // The helper write-protects the key-length field along with the burn, so the 128-bit
        // choice can no longer be changed.
        EXPECT_FALSE(commands(chip)->efuses()["XTS_KEY_LENGTH_256"].is_writeable());
    }

    // The offset is an input of the encryption as well as of the write. Both must use the same
    // value, or the ROM decrypts the image to something else.
    const std::uint32_t offset = chip.loader->BOOTLOADER_FLASH_OFFSET();
    const fs::path plain = chip.dir / "lamp_boot.bin";
    const fs::path encrypted = chip.dir / "lamp_boot-encrypt.bin";
    write_file(plain, boot_image(5000, 6));
    // The 15 equals the FLASH_CRYPT_CONFIG burnt in the Zan50 row, so the host and that chip work
    // with the same setting. c.xts is 0 for that row and 1 for the RM rows.
    gen_encrypted_flash_image(encrypted, plain, offset, key, 15, c.xts);
    EXPECT_NE(cap.console().find("Encrypting bin file ...please wait!!!"), std::string::npos);
    // Written as plain data, since the host has already encrypted it. Asking the chip to encrypt
    // here would do it twice.
    write_flash(*chip.loader, read_file(encrypted), offset);
    // The firmware text appears only if the ROM accepts the decrypted header, which ties the key
    // file to the key in the fuses.
    const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
    EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
    // Comes last so that the search covers the output of key generation, burning and image
    // encryption together.
    cap.expect_no_key(read_file(key));
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Chips, Provision, ::testing::ValuesIn(kProvisionCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SecureBurn, WithoutKeysNothingIsBurntButR1LocksItsKeyLength) {
    for (const char* model : {"ZAN50", "ZAN50R1", "ZAN50R2"}) {
        SCOPED_TRACE(model);
        Capture cap;
        Chip chip(model);
        auto cmds = commands(chip);
        // Taken before the helper runs, as the reference for the models on which nothing at all
        // may change.
        const nlohmann::json before = chip.efuse_json();
        std::vector<ProvisionedKey> burnt;
        if (std::string(model) == "ZAN50")
            zan50_burn_security_key(*cmds, 1, std::nullopt, std::nullopt, cap.logger, &burnt);
        else
            zan50RM_burn_security_key(*chip.loader, *cmds, std::nullopt, 1, std::nullopt, 0, cap.logger, &burnt);
        EXPECT_TRUE(burnt.empty());
        EXPECT_EQ(cap.console().find("burn secure key"), std::string::npos);
        auto fresh = commands(chip);
        // R1 cannot be compared as a whole, since its key-length field gets locked even without a
        // key. BLOCK_KEY0 must stay writeable so that a key can still be burnt later.
        if (std::string(model) == "ZAN50R1") {
            EXPECT_FALSE(fresh->efuses()["XTS_KEY_LENGTH_256"].is_writeable());
            EXPECT_TRUE(fresh->efuses()["BLOCK_KEY0"].is_writeable());
        } else {
            EXPECT_EQ(chip.efuse_json(), before);
        }
    }
}

// One burn for the whole mapping: a mapping that the library refuses burns
// none of its fields, even those named before the refused one.
TEST(SecureBurn, EnableAndDisableFieldsGoInOneForcedBurn) {
    struct Case {
        const char* model;
        bool enable;
        zanefuse::FieldValues fields;
        const char* message;
    };
    const Case cases[] = {
        {"ZAN50",
         true,
         {{"FLASH_CRYPT_CNT", 0x7F}, {"FLASH_CRYPT_CONFIG", 15}, {"ABS_DONE_0", 1}},
         " EfuseSetEnableSecurityError efuse_enable_security."},
        {"ZAN50R2",
         false,
         {{"SOFT_DIS_JTAG", 7}, {"DIS_DOWNLOAD_ICACHE", 1}, {"DIS_USB_JTAG", 1}},
         " EfuseSetDisableError efuse_disable_functions."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Capture cap;
        Chip chip(c.model);
        auto cmds = commands(chip);
        // Both helpers share one signature, so a single variable can stand for either.
        auto burn = c.enable ? efuse_enable_security : efuse_disable_functions;
        zanefuse::FieldValues refused = c.fields;
        // Appended last, so a helper that burnt field by field would already have changed the chip
        // before it met the unknown name.
        refused.emplace_back("LAMP_NO_SUCH_FIELD", 1);
        try {
            burn(*cmds, cap.logger, refused);
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), c.enable ? ErrorKind::EfuseSetEnableSecurityError : ErrorKind::EfuseSetDisableError);
            // The message is a fixed text per helper and does not name the field. The name is
            // looked for on the console below, and the underlying error travels in cause().
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_TRUE(e.cause());
        }
        EXPECT_NE(cap.console().find("LAMP_NO_SUCH_FIELD"), std::string::npos);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(commands(chip)->efuses().get(name).as_int(), 0u) << name;

        // Uses the same command object as the refused burn, so a failure must not leave queued
        // fields behind that would spoil the next burn.
        burn(*cmds, cap.logger, c.fields);
        auto fresh = commands(chip);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(fresh->efuses().get(name).as_int(), value) << name;
    }
}

TEST(SecureBurn, FlashKeyFilesFromTheRandomSourceOrTheReadBackText) {
    // Thirty bytes give 60 digits, four short of a 32-byte key. The expected key is therefore two
    // zero bytes followed by those thirty, which the same seed produces again below.
    const std::string digits60 = hex(random_bytes(30, 7));
    Bytes padded60(2, 0);
    const Bytes tail = random_bytes(30, 7);
    padded60.insert(padded60.end(), tail.begin(), tail.end());
    const Bytes full = random_bytes(32, 8);
    // The 16-byte counterpart: fifteen bytes give 30 digits, so one zero byte goes in front.
    const std::string digits30 = hex(random_bytes(15, 9));
    Bytes padded30(1, 0);
    const Bytes half_tail = random_bytes(15, 9);
    padded30.insert(padded30.end(), half_tail.begin(), half_tail.end());
    struct Case {
        const char* name;
        const char* model;
        std::optional<std::string> readback;
        std::size_t bytes;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"R1Random16", "ZAN50R1", std::nullopt, 16, std::nullopt},
        {"R2Random32", "ZAN50R2", std::nullopt, 32, std::nullopt},
        {"Zan50Random32", "ZAN50", std::nullopt, 32, std::nullopt},
        // A read-back key has the model's key length, the text right-aligned in it.
        {"R1ReadBack30Digits", "ZAN50R1", digits30, 16, padded30},
        {"R2ReadBack60Digits", "ZAN50R2", digits60, 32, padded60},
        {"R2ReadBack64Digits", "ZAN50R2", hex(full), 32, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        Chip chip(c.model);
        const fs::path key = chip.dir / "secure" / "flash_encrypt_key_1.bin";
        fs::create_directories(key.parent_path());
        write_file(key, Bytes(5, 0xAA)); // a key of an earlier download of this port
        // Starts from a mode wider than allowed. Rewriting the file in place without tightening
        // its mode would fail the mode check, and leaving the old length would fail the size
        // check.
        fs::permissions(key, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        gen_flash_encrypt_key(*chip.loader, key, c.readback);
        const Bytes first = read_file(key);
        EXPECT_EQ(first.size(), c.bytes);
        EXPECT_EQ(mode_of(key), kOwnerOnly);
        if (c.expected) {
            EXPECT_EQ(first, *c.expected);
        } else {
            // A random key has no expected value, so a second run must differ from the first. This
            // would expose a constant or a reused file.
            gen_flash_encrypt_key(*chip.loader, key, std::nullopt);
            EXPECT_NE(read_file(key), first);
        }
        cap.expect_no_key(first);
    }
}

TEST(SecureBurn, ReadBackTextThatIsNotAKeyLeavesTheFileAlone) {
    Chip chip("ZAN50R2");
    const fs::path key = chip.dir / "flash_encrypt_key_1.bin";
    write_file(key, Bytes(32, 0x5A));
    // The first text holds characters that are not hex digits. The second is valid hex, but its 65
    // digits are one more than a 32-byte key can take.
    for (const std::string& text : {std::string("12zz"), std::string(65, '1')}) {
        SCOPED_TRACE(text);
        try {
            gen_flash_encrypt_key(*chip.loader, key, text);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            // The rejected text may be a mistyped real key, so the error must not quote it.
            EXPECT_EQ(std::string(e.what()).find(text), std::string::npos);
        }
        // The text has to be checked before the file is opened for writing, or the old key would
        // be lost.
        EXPECT_EQ(read_file(key), Bytes(32, 0x5A));
    }
}

TEST(SecureBurn, SecureBootKeyLengthFollowsChipAndCodingScheme) {
    struct Case {
        const char* model;
        std::uint64_t coding_scheme; // burnt first when not 0
        std::size_t key_bytes;
    };
    const Case cases[] = {{"ZAN50", 0, 32}, {"ZAN50", 1, 24}, {"ZAN50", 3, 24}, {"ZAN50R2", 0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " coding scheme " + std::to_string(c.coding_scheme));
        Capture cap;
        Chip chip(c.model);
        auto cmds = commands(chip);
        // The burn goes through the same cmds whose efuses() is passed on below, so the new scheme
        // must be visible there without a new command object. Schemes 1 and 3 both shorten the key
        // from 32 to 24 bytes.
        if (c.coding_scheme) cmds->burn_efuse({{"CODING_SCHEME", c.coding_scheme}});
        const fs::path pem = chip.dir / "secure" / "secure_boot_key_2.pem";
        const fs::path key = chip.dir / "secure" / "secure_boot_key_2.bin";
        gen_secure_boot_key(*chip.loader, key, pem, cmds->efuses());
        // Kept in memory because the second call below writes to the same path.
        const Bytes first_pem = read_file(pem);
        EXPECT_EQ(read_file(key).size(), c.key_bytes);
        EXPECT_EQ(mode_of(pem), kOwnerOnly);
        EXPECT_EQ(mode_of(key), kOwnerOnly);
        if (std::string(c.model) == "ZAN50") {
            EXPECT_NE(cap.console().find("CODING_SCHEME " + std::to_string(c.coding_scheme)), std::string::npos);
        }
        // Every download makes a new signing key.
        gen_secure_boot_key(*chip.loader, key, pem, cmds->efuses());
        EXPECT_NE(read_file(pem), first_pem);
        cap.expect_no_key(read_file(key));
    }
}

TEST(SecureBurn, Zan50SecureBootV1KeyAndDigestImageBoot) {
    Capture cap;
    Chip chip("ZAN50");
    auto cmds = commands(chip);
    const fs::path pem = chip.dir / "secure" / "secure_boot_key_1.pem";
    const fs::path key = chip.dir / "secure" / "secure_boot_key_1.bin";
    gen_secure_boot_key(*chip.loader, key, pem, cmds->efuses());
    // Burns the enable fuse first and the key after it, the same order as in the flash-encryption
    // test.
    efuse_enable_security(*cmds, cap.logger, {{"ABS_DONE_0", 1}});
    std::vector<ProvisionedKey> burnt;
    zan50_burn_security_key(*cmds, 1, key, std::nullopt, cap.logger, &burnt);
    ASSERT_EQ(burnt.size(), 1u);
    EXPECT_EQ(burnt[0].block, "secure_boot_v1");
    EXPECT_EQ(burnt[0].purpose, "secure_boot_v1");

    const fs::path image = chip.dir / "lamp_boot.bin";
    const fs::path digested = chip.dir / "lamp_boot-digest-0x0000.bin";
    write_file(image, boot_image(6000, 9));
    gen_secure_boot_digest(nullptr, image, key, digested);
    // The digested file goes to address 0, as its name says, while the encrypted image of the
    // other boot test goes to the offset asked of the loader.
    write_flash(*chip.loader, read_file(digested), 0);
    // If the digest did not match the burnt key, the ROM's complaint would end the read early and
    // the firmware text would be absent.
    const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
    EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
    cap.expect_no_key(read_file(key));
}

TEST(SecureBurn, KeyBurnFailuresAreLoggedAndRaisedWithTheChipText) {
    struct Case {
        const char* name;
        const char* model;
        std::size_t key_bytes; // 0: the key file is missing
        bool block_used;       // the block already holds a key
        const char* message;
    };
    const Case cases[] = {
        {"Zan50MissingKeyFile", "ZAN50", 0, false, "ZAN50 BurnEfuseKeyError zan50_burn_security_key."},
        {"Zan50BlockUsed", "ZAN50", 32, true, "ZAN50 BurnEfuseKeyError zan50_burn_security_key."},
        {"R2ShortKey", "ZAN50R2", 31, false, "ZAN50RM BurnEfuseKeyError zan50RM_burn_security_key."},
        {"R2BlockUsed", "ZAN50R2", 32, true, "ZAN50RM BurnEfuseKeyError zan50RM_burn_security_key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        Chip chip(c.model);
        auto cmds = commands(chip);
        const bool rm = std::string(c.model) != "ZAN50";
        const fs::path key = chip.dir / "key.bin";
        const Bytes bytes = random_bytes(c.key_bytes, 10);
        if (c.key_bytes) write_file(key, bytes);
        // Uses block 2 on the RM chip and the flash-key argument on the ZAN50. The writeable check
        // at the end of the loop depends on this choice.
        auto burn = [&] {
            if (rm)
                zan50RM_burn_security_key(*chip.loader, *cmds, key, 2, std::nullopt, 0, cap.logger);
            else
                zan50_burn_security_key(*cmds, 1, std::nullopt, key, cap.logger);
        };
        // Stands outside the try block, so a failure of this preparing burn is not mistaken for
        // the expected one.
        if (c.block_used) burn();
        try {
            burn();
            ADD_FAILURE() << "no error";
        } catch (const BurnEfuseKeyError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_TRUE(e.cause());
        }
        EXPECT_NE(cap.log().find("burn efuse key error: "), std::string::npos) << cap.log();
        if (!c.block_used) {
            // A burn refused for its input must leave the block free for a correct key. A block
            // that was used beforehand says nothing about this, so it is skipped.
            EXPECT_TRUE(commands(chip)->efuses()[rm ? "BLOCK_KEY2" : "flash_encryption"].is_writeable());
        }
        // Without a key file bytes is empty, and expect_no_key cannot take an empty key.
        if (c.key_bytes) cap.expect_no_key(bytes);
    }
}

} // namespace
