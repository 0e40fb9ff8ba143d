// Secure boot end to end: a boot loader digested (version 1) or signed
// (version 2) with the key the chip's fuses trust boots; a changed loader or a
// foreign signing key is refused with the ROM's secure boot text.
#include "link/efuse/efuse_commands.h"
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"
#include "security_fixture.h"

#include <fstream>

using namespace sectest;

namespace {

// Prepares a chip's secure boot fuses, writes a boot loader and reads from the boot text whether
// the ROM accepted it. In version 1 a secret key derived from the PEM file is both burnt and used
// to digest the loader, so the two sides share it. In version 2 only the digest of the public key
// is burnt, and the private key signs the loader on the host. Both tests pair accepted loaders
// with a refused one, on a new chip each time, since fuses cannot be reset.
TEST(SecureBootV1, DigestedLoaderBootsAndATamperedOneDoesNot) {
    struct Run {
        bool tamper;
        std::uint64_t coding_scheme; // 1: 3/4 coding, 192-bit keys
    };
    for (const Run run : {Run{false, 0}, Run{true, 0}, Run{false, 1}}) {
        const bool tamper = run.tamper;
        SCOPED_TRACE(std::string(tamper ? "tampered" : "intact") + ", coding scheme " +
                     std::to_string(run.coding_scheme));
        Chip chip("ZAN50");
        const auto pem = chip.dir.path() / "secure" / "secure_boot_key_1.pem";
        const auto bin = chip.dir.path() / "secure" / "secure_boot_key_1.bin";
        zansecure::generate_signing_key("1", "ecdsa256", pem);
        auto cmds = zanefuse::efuse_interface::init_commands(*chip.loader);
        // The coding scheme must be burnt before the key, because it decides how long the key may
        // be.
        if (run.coding_scheme) cmds->burn_efuse({{"CODING_SCHEME", run.coding_scheme}});
        // Read back from the chip rather than taken from the table: scheme 0 gives a 256-bit key
        // of 32 bytes, scheme 1 a 192-bit key of 24 bytes.
        const int bits = cmds->efuses().get("CODING_SCHEME").as_int() == 0 ? 256 : 192;
        // The resulting file is used twice, for the fuses and for the digest below. Making it once
        // guarantees that the chip and the host use the same key.
        zansecure::digest_private_key_file(pem, bits, bin);
        cmds->burn_efuse({{"ABS_DONE_0", 1}}, true);
        cmds->burn_key_files({"secure_boot_v1"}, {bin}, {});

        const auto loader_path = chip.dir.path() / "bootloader.bin";
        write_file(loader_path, boot_image(7000, 71));
        const auto out = chip.dir.path() / "bootloader-digest-0x0000.bin";
        {
            std::ifstream key(bin, std::ios::binary), img(loader_path, std::ios::binary);
            zansecure::digest_secure_bootloader(key, out, nullptr, img);
        }
        Bytes image = read_file(out);
        // Flips one bit, at byte 4196, after the digest has been made, so the digest no longer
        // fits the contents.
        if (tamper) image[0x1000 + 100] ^= 0x01;
        write_flash(*chip.loader, image, 0);
        const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
        if (tamper) {
            // The refusal text alone is not enough: the firmware text must also be absent, or a
            // chip that complains and then boots anyway would pass.
            EXPECT_NE(text.find("secure boot check fail"), std::string::npos) << text;
            EXPECT_EQ(text.find(chip.firmware_text()), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
        }
    }
}

// The purpose is empty where the block name already states the use, as for secure_boot_v2 on
// ZAN50. The enable field differs too: ABS_DONE_1 there, SECURE_BOOT_EN on the others.
struct V2Case {
    const char* name;
    const char* model;
    std::string block;
    std::string purpose;
    zanefuse::FieldValues enable;
};

class SecureBootV2 : public ::testing::TestWithParam<V2Case> {};

TEST_P(SecureBootV2, SignedLoaderBootsAndAForeignSignerDoesNot) {
    const V2Case& c = GetParam();
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign signer" : "trusted signer");
        Chip chip(c.model);
        const auto pem = chip.dir.path() / "secure" / "signer.pem";
        const auto other = chip.dir.path() / "secure" / "other.pem";
        const auto digest = chip.dir.path() / "secure" / "public_key_digest.bin";
        zansecure::generate_signing_key("1", "ecdsa256", pem);
        // The second key is of the same kind as the first, so the foreign loader is correctly
        // signed and differs only in whose key signed it.
        zansecure::generate_signing_key("1", "ecdsa256", other);
        // The digest always comes from the first key, in the foreign run too; only the signer
        // changes.
        zansecure::write_public_key_digest(pem, digest);
        auto cmds = zanefuse::efuse_interface::init_commands(*chip.loader);
        cmds->burn_efuse(c.enable, true);
        cmds->burn_key_files({c.block}, {digest},
                             c.purpose.empty() ? std::vector<std::string>{} : std::vector{c.purpose});

        std::ifstream signer(foreign ? other : pem);
        const Bytes image = zansecure::sign_bootloader_v2(signer, boot_image(5000, 81));
        // The loader's address depends on the model, so it is asked from the link library instead
        // of being fixed at 0 as in the version 1 test.
        write_flash(*chip.loader, image, chip.loader->BOOTLOADER_FLASH_OFFSET());
        const std::string text = boot_and_read(*chip.loader, chip.firmware_text());
        if (foreign) {
            EXPECT_NE(text.find("secure boot check fail"), std::string::npos) << text;
            EXPECT_EQ(text.find(chip.firmware_text()), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(chip.firmware_text()), std::string::npos) << text;
        }
    }
}

// The R4 row puts its digest in BLOCK_KEY3 under SECURE_BOOT_DIGEST1, so the chip has to find it
// by purpose and not by a fixed block. Names must be unique and made of letters, digits or
// underscores, because they become part of the test names.
const V2Case kV2Cases[] = {
    {"R2Digest0", "ZAN50R2", "BLOCK_KEY0", "SECURE_BOOT_DIGEST0", {{"SECURE_BOOT_EN", 1}}},
    {"R4LoaderAt0x2000", "ZAN50R4", "BLOCK_KEY3", "SECURE_BOOT_DIGEST1", {{"SECURE_BOOT_EN", 1}}},
    {"R1HalfDigest", "ZAN50R1", "BLOCK_KEY0", "SECURE_BOOT_DIGEST", {{"SECURE_BOOT_EN", 1}}},
    {"Zan50Version2", "ZAN50", "secure_boot_v2", "", {{"ABS_DONE_1", 1}}},
};
INSTANTIATE_TEST_SUITE_P(Chips, SecureBootV2, ::testing::ValuesIn(kV2Cases),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
