// Every second-generation model through quorben-cli: a plain download, then
// the first provisioning of flash encryption on the same chip, and secure
// boot of both versions. After each the chip's fuses hold what was burnt and
// nothing else, its flash holds what its ROM decrypts, and it boots (the
// boot-log check of the panel file passes).
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"
#include "secure_download_fixture.h"

#include <sys/stat.h>

namespace sdtest {
namespace {

using FuseList = std::vector<std::pair<std::string, std::uint64_t>>;

// Fuses that protect what a key burn wrote; they change with every key.
const std::set<std::string> kProtectionFields{"WR_DIS", "RD_DIS"};

// The fields that changed between two readings of a chip's efuse.json.
FuseList changed_fields(const Json& before, const Json& after) {
    FuseList out;
    for (const auto& [name, value] : after["fields"].items()) {
        const std::uint64_t was = before["fields"].contains(name) ? before["fields"][name].get<std::uint64_t>() : 0;
        if (value.get<std::uint64_t>() != was) out.emplace_back(name, value.get<std::uint64_t>());
    }
    return out;
}

// The fields burnt are exactly `expected` (besides the protection bits).
void expect_burnt_exactly(const Json& before, const Json& after, const FuseList& expected) {
    FuseList changed;
    for (const auto& f : changed_fields(before, after))
        if (!kProtectionFields.contains(f.first)) changed.push_back(f);
    std::ranges::sort(changed);
    FuseList want = expected;
    std::ranges::sort(want);
    EXPECT_EQ(changed, want);
}

std::string fuses_text(const Json& provisioned) {
    return provisioned.is_object() && provisioned.contains("fuses_burnt") ? provisioned["fuses_burnt"].dump() : "-";
}

// The report names each fuse of `fuses` with its value, and a key of this digest and purpose.
void expect_reported(const Json& provisioned, const FuseList& fuses, const std::string& purpose,
                     const std::string& sha256) {
    ASSERT_TRUE(provisioned.is_object()) << provisioned.dump();
    for (const auto& [name, value] : fuses) {
        bool found = false;
        for (const Json& f : provisioned["fuses_burnt"]) found = found || (f["name"] == name && f["value"] == value);
        EXPECT_TRUE(found) << name << " = " << value << " not in " << fuses_text(provisioned);
    }
    bool key_found = false;
    for (const Json& k : provisioned["keys"])
        key_found = key_found || (k["purpose"] == purpose && k["sha256"] == sha256);
    EXPECT_TRUE(key_found) << purpose << " " << sha256 << " not in " << provisioned["keys"].dump();
}

struct Images {
    Bytes boot;
    Bytes app;
    std::vector<std::string> args;
};

struct FlashCase {
    std::string model;
    std::string settings;        // security.conf besides "flash_encryption_en"
    std::string counter;         // the encryption counter
    std::uint64_t target;        // what it is burnt to
    FuseList other_fuses;        // the configuration and disable fields burnt besides
    std::string block;           // key block in efuse.json
    std::size_t key_at, key_len; // where the key sits in that block
    std::string purpose;         // as the summary names it
    std::string customer_key;    // file of a given key below the working folder; empty: generated
    int xts;                     // host encryption used; -1: a derived key, not checked on the host
};

class Provision : public SecureDownload {
protected:
    Images images(const std::string& model) {
        Images im{image_bytes(0x3000, 11, true), image_bytes(0x5000, 12, false), {}};
        im.args = {image("bin/boot.bin", im.boot, boot_offset(model)), image("bin/app.bin", im.app, kAppOffset)};
        return im;
    }
    // Passed, its firmware answered the boot-log check, and what it provisioned.
    Json expect_passed_and_booted(const CliResult& r) {
        const Json s = summary(r);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(s.value("state", ""), "ZAN_DL_FINISH") << s.dump();
        EXPECT_NE(visible_text(r).find("...fw check pass ..."), std::string::npos) << "no firmware boot\n" << r.out;
        return s.contains("provisioned") ? s["provisioned"] : Json("missing");
    }
};

// Each model once with a key of its own, and three with a given key.
std::vector<FlashCase> flash_cases() {
    const std::string rm = "SPI_BOOT_CRYPT_CNT";
    const std::string xts128 = "XTS_AES_128_KEY";
    const std::string r1_key = "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS";
    const std::string customer = "[SECURE OTHER CONFIG]\nflash_encryption_use_customer_key_enable = True\n";
    // clang-format off
    return {
        {"ZAN50", "", "FLASH_CRYPT_CNT", 0x7F, {{"FLASH_CRYPT_CONFIG", 15}},
         "BLOCK1", 0, 32, "flash_encryption", "", 0},
        // The customer key at the default path, written with backslashes.
        {"ZAN50", "reserved_burn_times = 2\n" + customer + "[ZAN50 EFUSE BIT CONFIG]\njtag_disable = True\n",
         "FLASH_CRYPT_CNT", 0x07, {{"FLASH_CRYPT_CONFIG", 15}, {"JTAG_DISABLE", 1}},
         "BLOCK1", 0, 32, "flash_encryption", "secure/flash_encrypt_key.bin", 0},
        {"ZAN50L1", "reserved_burn_times = 1\n[ZAN50L1 EFUSE BIT CONFIG]\nDIS_PAD_JTAG = True\n",
         rm, 1, {{"DIS_PAD_JTAG", 1}, {"KEY_PURPOSE_1", 4}}, "BLOCK5", 0, 32, xts128, "", 1},
        {"ZAN50M1", "[ZAN50M1 EFUSE BIT CONFIG]\nSOFT_DIS_JTAG = True\n",
         rm, 7, {{"SOFT_DIS_JTAG", 1}, {"KEY_PURPOSE_1", 4}}, "BLOCK5", 0, 32, xts128, "", 1},
        {"ZAN50R2", "",
         rm, 7, {{"SOFT_DIS_JTAG", 7}, {"KEY_PURPOSE_1", 4}}, "BLOCK5", 0, 32, xts128, "", 1},
        {"ZAN50R5", "[ZAN50R* EFUSE BIT CONFIG]\nSOFT_DIS_JTAG = 3\nDIS_DOWNLOAD_ICACHE = True\n",
         rm, 7, {{"SOFT_DIS_JTAG", 3}, {"DIS_DOWNLOAD_ICACHE", 1}, {"KEY_PURPOSE_1", 4}}, "BLOCK5", 0, 32, xts128, "", 1},
        {"ZAN50R51", "flash_encrypt_key_block_index = 2\n",
         rm, 7, {{"SOFT_DIS_JTAG", 7}, {"KEY_PURPOSE_2", 4}}, "BLOCK6", 0, 32, xts128, "", 1},
        {"ZAN50M2", customer + "flash_encryption_use_customer_key_path = .\\secure\\line_7.key\n"
                    "[ZAN50M2 EFUSE BIT CONFIG]\nDIS_USB_OTG_DOWNLOAD_MODE = True\n",
         rm, 7, {{"SOFT_DIS_JTAG", 7}, {"DIS_USB_OTG_DOWNLOAD_MODE", 1}, {"KEY_PURPOSE_1", 4}},
         "BLOCK5", 0, 32, xts128, "secure/line_7.key", 1},
        {"ZAN50R1", "[ZAN50R* EFUSE BIT CONFIG]\nDIS_PAD_JTAG = True\n",
         rm, 7, {{"DIS_PAD_JTAG", 1}}, "BLOCK3", 0, 16, r1_key, "", -1},
        {"ZAN50R1", customer + "flash_encryption_use_customer_key_path = .\\secure\\r1_half.key\n",
         rm, 7, {}, "BLOCK3", 0, 16, r1_key, "secure/r1_half.key", -1},
        {"ZAN50R4", "[ZAN50R4 EFUSE BIT CONFIG]\nDIS_DIRECT_BOOT = True\n",
         rm, 7, {{"SOFT_DIS_JTAG", 7}, {"DIS_DIRECT_BOOT", 1}, {"KEY_PURPOSE_1", 4}}, "BLOCK5", 0, 32, xts128, "", 1},
        // No secured download on this model: a plain one only.
        {"ZAN50V1", "", "", 0, {}, "", 0, 0, "", "", 0},
    };
    // clang-format on
}

void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.model << ' ' << c.customer_key; }

class FlashEncryption : public Provision, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FlashEncryption, PlainDownloadThenFirstProvisioningAndTheChipBoots) {
    const FlashCase& c = GetParam();
    boot_log_check(c.model);
    const Images im = images(c.model);
    auto chip = this->chip(c.model, "chip");

    // Plain: the images as they are, nothing provisioned.
    const CliResult plain = download(*chip, im.args);
    const Json none = expect_passed_and_booted(plain);
    EXPECT_TRUE(none.is_null()) << none.dump();
    EXPECT_TRUE(chip->flash(boot_offset(c.model), im.boot.size()) == im.boot);
    EXPECT_TRUE(chip->flash(kAppOffset, im.app.size()) == im.app);
    if (c.counter.empty()) return;

    // Flash encryption, first time.
    const Json before = chip->efuses();
    const fs::path key_file = c.customer_key.empty() ? flash_key_file(*chip) : work() / c.customer_key;
    if (!c.customer_key.empty()) {
        write_file(key_file, quorben::test::random_bytes(c.key_len, 40));
        fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    conf(c.model, "security.conf", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n" + c.settings);
    const CliResult r = download(*chip, im.args);
    const Json provisioned = expect_passed_and_booted(r);

    // A generated key is in the chip alone once it passed; a given key stays the operator's file.
    const Bytes key = c.customer_key.empty() ? key_in_block(*chip, c.block, c.key_at, c.key_len) : read_file(key_file);
    EXPECT_EQ(key.size(), c.key_len);
    EXPECT_TRUE(std::ranges::any_of(key, [](std::uint8_t b) { return b != 0; })) << "no key in " << c.block;
    if (c.customer_key.empty()) {
        expect_no_key_files_of(*chip);
    } else {
        // The chip gets the given key: no other key file may claim to be its key.
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(work() / "secure"))
            if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
                files.insert(e.path().filename().string());
        EXPECT_EQ(files, std::set<std::string>{key_file.filename().string()});
    }
    EXPECT_EQ(hex(key_in_block(*chip, c.block, c.key_at, c.key_len)), hex(key)) << "key block " << c.block;
    FuseList burnt{{c.counter, c.target}};
    burnt.insert(burnt.end(), c.other_fuses.begin(), c.other_fuses.end());
    expect_burnt_exactly(before, chip->efuses(), burnt);
    if (c.model == "ZAN50R1") {
        // The 128-bit key length is locked so that it cannot be widened later.
        const auto wr_dis = chip->fuse("WR_DIS");
        EXPECT_EQ((wr_dis >> 5) & 1u, 1u) << "XTS_KEY_LENGTH_256 writable, WR_DIS " << wr_dis;
    }
    FuseList reported{{c.counter, c.target}};
    if (c.model == "ZAN50") reported.emplace_back("FLASH_CRYPT_CONFIG", 15);
    expect_reported(provisioned, reported, c.purpose, sha256_hex(key));
    expect_report_matches_chip(provisioned, *chip);
    // The chip's job log names what was burnt too: the fuses, and the key by
    // its purpose and digest.
    std::string job_logs;
    for (const auto& e : fs::recursive_directory_iterator(work() / "logs"))
        if (e.is_regular_file()) job_logs += quorben::test::read_text(e.path());
    EXPECT_NE(job_logs.find("burnt fuse: " + c.counter + " = " + std::to_string(c.target) + "\n"), std::string::npos)
        << job_logs;
    EXPECT_NE(job_logs.find("(" + c.purpose + "), SHA-256 " + sha256_hex(key) + "\n"), std::string::npos) << job_logs;
    if (provisioned.is_object()) {
        EXPECT_EQ(provisioned.value("flash_encryption", false), true);
        EXPECT_EQ(provisioned.value("secure_boot", true), false);
    }

    // The flash holds what the chip decrypts, not the plain images.
    for (const auto& [plain_bytes, offset] :
         {std::pair{&im.boot, boot_offset(c.model)}, std::pair{&im.app, kAppOffset}}) {
        const Bytes stored = chip->flash(offset, plain_bytes->size());
        EXPECT_FALSE(stored == *plain_bytes) << "plain at " << offset;
        if (c.xts >= 0) {
            const Bytes unit_stored = chip->flash(offset, plain_bytes->size());
            EXPECT_TRUE(zansecure::decrypt_flash(key, offset, c.xts, unit_stored) == *plain_bytes) << "at " << offset;
        }
    }
    expect_no_key_bytes(r, key, "the chip's flash key");
}

INSTANTIATE_TEST_SUITE_P(Models, FlashEncryption, ::testing::ValuesIn(flash_cases()), [](const auto& p) {
    return p.param.model + (p.param.customer_key.empty() ? "" : "GivenKey");
});

struct BootV2Case {
    std::string model;
    std::string settings; // security.conf besides secure boot on
    std::string enable;   // the secure-boot enable fuse
    FuseList other_fuses;
    std::string block;
    std::size_t digest_at, digest_len;
    std::string purpose;
    bool flash_encryption = false;
};

std::vector<BootV2Case> boot_v2_cases() {
    const std::string en = "SECURE_BOOT_EN";
    const std::string digest0 = "SECURE_BOOT_DIGEST0";
    // clang-format off
    return {
        {"ZAN50", "secure_boot_version = 2\n", "ABS_DONE_1", {}, "BLOCK2", 0, 32, "secure_boot_v2"},
        {"ZAN50L1", "", en, {{"KEY_PURPOSE_0", 9}}, "BLOCK4", 0, 32, digest0},
        {"ZAN50M1", "", en, {{"KEY_PURPOSE_0", 9}}, "BLOCK4", 0, 32, digest0},
        {"ZAN50R2", "", en, {{"KEY_PURPOSE_0", 9}, {"SOFT_DIS_JTAG", 7}}, "BLOCK4", 0, 32, digest0},
        {"ZAN50R5", "public_key_digest_block_index = 3\n", en, {{"KEY_PURPOSE_3", 9}, {"SOFT_DIS_JTAG", 7}},
         "BLOCK7", 0, 32, digest0},
        {"ZAN50R51", "", en, {{"KEY_PURPOSE_0", 9}, {"SOFT_DIS_JTAG", 7}}, "BLOCK4", 0, 32, digest0},
        {"ZAN50M2", "", en, {{"KEY_PURPOSE_0", 9}, {"SOFT_DIS_JTAG", 7}}, "BLOCK4", 0, 32, digest0},
        // The digest's first half, in the second half of the one key block.
        {"ZAN50R1", "", en, {}, "BLOCK3", 16, 16, "SECURE_BOOT_DIGEST"},
        {"ZAN50R4", "", en, {{"KEY_PURPOSE_0", 9}, {"SOFT_DIS_JTAG", 7}}, "BLOCK4", 0, 32, digest0},
        // Both at once: the signed loader is the one encrypted on the host.
        {"ZAN50R2", "", en, {{"KEY_PURPOSE_0", 9}, {"KEY_PURPOSE_1", 4}, {"SPI_BOOT_CRYPT_CNT", 7}, {"SOFT_DIS_JTAG", 7}},
         "BLOCK4", 0, 32, digest0, true},
    };
    // clang-format on
}

void PrintTo(const BootV2Case& c, std::ostream* os) {
    *os << c.model << (c.flash_encryption ? " with flash encryption" : "");
}

class SecureBootV2 : public Provision, public ::testing::WithParamInterface<BootV2Case> {};

TEST_P(SecureBootV2, TheSignersDigestIsBurntAndTheSignedLoaderBoots) {
    const BootV2Case& c = GetParam();
    const fs::path signer = tmp_.path() / "signer.pem";
    zansecure::generate_signing_key("1", "ecdsa256", signer);
    const fs::path digest_file = work() / "secure/public_key_digest.bin";
    zansecure::write_public_key_digest(signer, digest_file);
    const Bytes digest = read_file(digest_file);
    const Bytes loader = [&] {
        std::ifstream pem(signer);
        return zansecure::sign_bootloader_v2(pem, image_bytes(0x1400, 21, true));
    }();
    const Bytes app = image_bytes(0x4000, 22, false);

    boot_log_check(c.model);
    conf(c.model, "security.conf",
         "[SECURE BOOT]\nsecure_boot_en = True\n" + c.settings +
             "[FLASH ENCRYPTION]\nflash_encryption_en = " + (c.flash_encryption ? "True" : "False") + "\n");
    auto chip = this->chip(c.model, "chip");
    const Json before = chip->efuses();
    const CliResult r =
        download(*chip, {image("bin/signed.bin", loader, boot_offset(c.model)), image("bin/app.bin", app, kAppOffset)});
    const Json provisioned = expect_passed_and_booted(r);

    FuseList burnt{{c.enable, 1}};
    burnt.insert(burnt.end(), c.other_fuses.begin(), c.other_fuses.end());
    expect_burnt_exactly(before, chip->efuses(), burnt);
    EXPECT_EQ(hex(key_in_block(*chip, c.block, c.digest_at, c.digest_len)),
              hex(Bytes(digest.begin(), digest.begin() + static_cast<long>(c.digest_len))));
    expect_reported(provisioned, {{c.enable, 1}}, c.purpose, sha256_hex(digest));
    expect_report_matches_chip(provisioned, *chip);
    if (provisioned.is_object()) {
        EXPECT_EQ(provisioned.value("secure_boot", false), true);
    }
    if (!c.flash_encryption) {
        EXPECT_TRUE(chip->flash(boot_offset(c.model), loader.size()) == loader);
    } else {
        expect_no_key_files_of(*chip);
        expect_no_key_bytes(r, key_in_block(*chip, "BLOCK5", 0, 32), "the chip's flash key");
    }
}

INSTANTIATE_TEST_SUITE_P(Models, SecureBootV2, ::testing::ValuesIn(boot_v2_cases()), [](const auto& p) {
    return p.param.model + (p.param.flash_encryption ? "WithFlashEncryption" : "");
});

TEST_F(Provision, SecureBootVersion1MakesItsKeyAndDigestImageAndTheChipBoots) {
    const Bytes boot = image_bytes(0x2800, 31, true);
    const Bytes app = image_bytes(0x4000, 32, false);
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "with flash encryption" : "secure boot alone");
        fs::remove_all(work() / "configure");
        boot_log_check("ZAN50");
        conf("ZAN50", "security.conf",
             std::string("[SECURE BOOT]\nsecure_boot_en = True\n[FLASH ENCRYPTION]\nflash_encryption_en = ") +
                 (encrypt ? "True" : "False") + "\n");
        auto chip = this->chip("ZAN50", encrypt ? "v1fe" : "v1");
        const Json before = chip->efuses();
        const CliResult r =
            download(*chip, {image("bin/boot.bin", boot, 0x1000), image("bin/app.bin", app, kAppOffset)});
        const Json provisioned = expect_passed_and_booted(r);

        // Passed: its keys are in the chip alone, no key file or signing key of it is left.
        expect_no_key_files_of(*chip);
        const Bytes key = key_in_block(*chip, "BLOCK2", 0, 32);
        EXPECT_EQ(key.size(), 32u) << "256-bit key without a coding scheme";
        EXPECT_TRUE(std::ranges::any_of(key, [](std::uint8_t b) { return b != 0; })) << "no secure-boot key";
        FuseList burnt{{"ABS_DONE_0", 1}};
        if (encrypt) burnt.insert(burnt.end(), {{"FLASH_CRYPT_CNT", 0x7F}, {"FLASH_CRYPT_CONFIG", 15}});
        expect_burnt_exactly(before, chip->efuses(), burnt);
        expect_reported(provisioned, {{"ABS_DONE_0", 1}}, "secure_boot_v1", sha256_hex(key));
        expect_report_matches_chip(provisioned, *chip);
        // The digest image goes to 0 with the loader one sector on, where the ROM reads it.
        const Bytes stored = chip->flash(0x1000, boot.size());
        const Bytes flash_key = key_in_block(*chip, "BLOCK1", 0, 32);
        if (encrypt) {
            EXPECT_TRUE(zansecure::decrypt_flash(flash_key, 0x1000, 0, stored) == boot);
            expect_no_key_bytes(r, flash_key, "the chip's flash key");
        } else {
            EXPECT_TRUE(stored == boot);
        }
        expect_no_key_bytes(r, key, "the chip's secure-boot key");
    }
}

} // namespace
} // namespace sdtest
