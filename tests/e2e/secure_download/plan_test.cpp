// A secured download checks its whole plan before its first one-way change:
// every key at the length the chip takes, every file, every image, and a
// boot loader the chip will accept under secure boot. Each bad input ends the
// job with its numbered message naming that input, with no fuse burnt and no
// key file replaced; a ZAN50 under 3/4 coding gets the 24-byte keys it takes.
#include "key_record_text.h"
#include "link/secure/zansecure.h"
#include "secure_download_fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sdtest {
namespace {

constexpr std::string_view kCustomer = "[SECURE OTHER CONFIG]\nflash_encryption_use_customer_key_enable = True\n"
                                       "flash_encryption_use_customer_key_path = ./secure/given.key\n";
constexpr std::string_view kEncrypt = "[FLASH ENCRYPTION]\nflash_encryption_en = True\n";
constexpr std::string_view kSecureBoot = "[SECURE BOOT]\nsecure_boot_en = True\n";
constexpr std::string_view kRecord = "[FLASH ENCRYPTION KEYS LOCAL SAVE]\nkeys_save_enable = True\n";

// Field `n` (1: flash key, 2: secure-boot key) of the chip's one line of the plain key record.
Bytes recorded_key(const VChip& c, std::size_t n, const fs::path& record) {
    std::vector<std::string> lines;
    for (const std::string& l : quorben::test::file_lines(record))
        if (l.starts_with(c.mac_digits() + ",") && !l.ends_with(",superseded")) lines.push_back(l);
    EXPECT_EQ(lines.size(), 1u) << "the chip's record lines:\n" << read_text(record);
    if (lines.empty()) return {};
    const std::vector<std::string> fields = quorben::test::record_fields(lines.front());
    return n < fields.size() ? quorben::test::unhex(fields[n]) : Bytes{};
}

enum class Loader { Plain, SignedByDigestKey, SignedByOtherKey, None };

struct PlanCase {
    std::string name;
    std::string model;
    std::string settings;          // security.conf
    std::size_t customer_key = 0;  // bytes of ./secure/given.key; 0: none
    bool equal_halves = false;     // the customer key's two halves alike
    bool digest = false;           // ./secure/public_key_digest.bin of the signer
    Loader loader = Loader::Plain; // the boot loader in the list
    std::uint64_t coding = 0;      // ZAN50 CODING_SCHEME before the download
    bool record_is_folder = false; // ./secure/encrypt_keys.csv is a folder
    bool secure_read_only = false; // ./secure takes no new file
    int number;                    // the numbered message
    std::string names;             // the input the failure names
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

std::vector<PlanCase> plan_cases() {
    const std::string customer(kCustomer);
    const std::string encrypt(kEncrypt);
    const std::string boot(kSecureBoot);
    // clang-format off
    return {
        {"Zan50CodingSchemeGivenKeyOf32", "ZAN50", encrypt + customer, 32, false, false, Loader::Plain, 1, false, false, 12, "given.key"},
        {"Zan50CodingSchemeTwoTakesNoKey", "ZAN50", encrypt, 0, false, false, Loader::Plain, 2, false, false, 12, "CODING_SCHEME 2"},
        {"Zan50CodingSchemeDigestOf32", "ZAN50", boot + "secure_boot_version = 2\n", 0, false, true, Loader::SignedByDigestKey, 1, false, false, 12, "public_key_digest.bin"},
        {"Zan50GivenKeyOf16", "ZAN50", encrypt + customer, 16, false, false, Loader::Plain, 0, false, false, 12, "given.key"},
        {"R2GivenKeyOf16", "ZAN50R2", encrypt + customer, 16, false, false, Loader::Plain, 0, false, false, 12, "given.key"},
        {"R2GivenKeyOf64", "ZAN50R2", encrypt + customer, 64, false, false, Loader::Plain, 0, false, false, 12, "given.key"},
        {"R2GivenKeyOf20", "ZAN50R2", encrypt + customer, 20, false, false, Loader::Plain, 0, false, false, 12, "given.key"},
        {"R1GivenKeyOf32", "ZAN50R1", encrypt + customer, 32, false, false, Loader::Plain, 0, false, false, 12, "given.key"},
        {"R2GivenKeyWithEqualHalves", "ZAN50R2", encrypt + customer, 32, true, false, Loader::Plain, 0, false, false, 12, "given.key"},
        {"R2UnsignedBootLoader", "ZAN50R2", boot, 0, false, true, Loader::Plain, 0, false, false, 12, "boot.bin at 0x"},
        {"R2BootLoaderOfAnotherSigner", "ZAN50R2", boot + encrypt, 0, false, true, Loader::SignedByOtherKey, 0, false, false, 12, "boot.bin at 0x"},
        {"R1UnsignedBootLoader", "ZAN50R1", boot, 0, false, true, Loader::Plain, 0, false, false, 12, "boot.bin at 0x"},
        {"Zan50V2UnsignedBootLoader", "ZAN50", boot + "secure_boot_version = 2\n", 0, false, true, Loader::Plain, 0, false, false, 12, "boot.bin at 0x"},
        {"R2NoBootLoader", "ZAN50R2", boot, 0, false, true, Loader::None, 0, false, false, 12, "boot loader"},
        {"R2DigestMissing", "ZAN50R2", boot + encrypt, 0, false, false, Loader::SignedByDigestKey, 0, false, false, 12, "public_key_digest.bin"},
        {"Zan50ReservedBurnTimes4", "ZAN50", encrypt + "reserved_burn_times = 4\n", 0, false, false, Loader::Plain, 0, false, false, 12, "reserved_burn_times"},
        {"R2RecordFileIsAFolder", "ZAN50R2", encrypt + "[FLASH ENCRYPTION KEYS LOCAL SAVE]\nkeys_save_enable = True\n", 0, false, false, Loader::Plain, 0, true, false, 17, "encrypt_keys.csv"},
        {"R2SecureReadOnly", "ZAN50R2", encrypt, 0, false, false, Loader::Plain, 0, false, true, 12, "secure"},
    };
    // clang-format on
}

// Root writes into a folder of mode 0500, not into an immutable one.
bool set_immutable(const fs::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

class Plan : public SecureDownload, public ::testing::WithParamInterface<PlanCase> {
protected:
    bool make_unwritable(const fs::path& dir) {
        if (::geteuid() != 0) {
            fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
            return true;
        }
        immutable_ = set_immutable(dir, true);
        return immutable_;
    }
    void make_writable(const fs::path& dir) {
        if (immutable_) set_immutable(dir, false);
        immutable_ = false;
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
    }
    // The temporary folder must be removable again.
    void TearDown() override { make_writable(work() / "secure"); }

    bool immutable_ = false;
};

TEST_P(Plan, RefusedBeforeAnyBurnNamingTheInput) {
    const PlanCase& c = GetParam();
    fs::permissions(work() / "secure", fs::perms::owner_all);

    auto chip = this->chip(c.model, "chip", {}, true);
    if (c.coding != 0) {
        // A chip made with 3/4 coding: its fuses edited while it is off.
        chip->power_off();
        Json fuses = chip->efuses();
        fuses["fields"]["CODING_SCHEME"] = c.coding;
        write_text(chip->state() / "efuse.json", fuses.dump());
        chip->restart();
    }
    const Json before = chip->efuses();

    if (c.customer_key != 0) {
        Bytes key = quorben::test::random_bytes(c.customer_key, 5);
        if (c.equal_halves)
            std::copy(key.begin(), key.begin() + static_cast<long>(key.size() / 2),
                      key.begin() + static_cast<long>(key.size() / 2));
        write_file(work() / "secure/given.key", key);
    }
    const fs::path signer = tmp_.path() / "signer.pem";
    const fs::path other = tmp_.path() / "other.pem";
    zansecure::generate_signing_key("1", "ecdsa256", signer);
    zansecure::generate_signing_key("1", "ecdsa256", other);
    if (c.digest) zansecure::write_public_key_digest(signer, work() / "secure/public_key_digest.bin");
    const Bytes plain_loader = image_bytes(0x1800, 3, true);
    Bytes loader = plain_loader;
    if (c.loader == Loader::SignedByDigestKey || c.loader == Loader::SignedByOtherKey) {
        std::ifstream pem(c.loader == Loader::SignedByDigestKey ? signer : other);
        loader = zansecure::sign_bootloader_v2(pem, plain_loader);
    }
    if (c.record_is_folder) fs::create_directories(work() / "secure/encrypt_keys.csv");
    // A key file of an earlier download: a refused one leaves it as it was.
    const Bytes earlier = quorben::test::random_bytes(32, 77);
    write_file(flash_key_file(*chip), earlier);
    if (c.secure_read_only && !make_unwritable(work() / "secure"))
        GTEST_SKIP() << "this file system cannot make a folder unwritable for root";
    conf(c.model, "security.conf", c.settings);

    std::vector<std::string> images{image("bin/app.bin", image_bytes(0x2000, 4, false), kAppOffset)};
    if (c.loader != Loader::None) images.insert(images.begin(), image("bin/boot.bin", loader, boot_offset(c.model)));
    const CliResult r = download(*chip, images);
    const Json s = summary(r);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s.value("passed", true), false) << s.dump();
    EXPECT_EQ(s.value("message_number", Json()), Json(c.number)) << s.dump() << "\n" << r.out << r.err;
    const std::string seen = visible_text(r);
    EXPECT_NE(seen.find(c.names), std::string::npos) << "the failure does not name " << c.names << "\n" << seen;
    EXPECT_EQ(seen.find("reduce the baud rate"), std::string::npos) << seen;
    EXPECT_EQ(chip->efuses(), before) << "burnt before failing";
    make_writable(work() / "secure");
    EXPECT_TRUE(read_file(flash_key_file(*chip)) == earlier) << "key file replaced";
    expect_no_key_text(r, {work() / "secure/given.key", flash_key_file(*chip)});
}

INSTANTIATE_TEST_SUITE_P(BadInputs, Plan, ::testing::ValuesIn(plan_cases()),
                         [](const auto& p) { return p.param.name; });

using HiddenFuses = SecureDownload;

// A chip in secure download mode shows no eFuses and nothing is burnt, but
// its secure boot may be on: it is sent only a boot loader that passes.
TEST_F(HiddenFuses, SecureDownloadModeIsSentOnlyABootLoaderSignedByTheDigestKey) {
    const fs::path signer = tmp_.path() / "signer.pem";
    zansecure::generate_signing_key("1", "ecdsa256", signer);
    zansecure::write_public_key_digest(signer, work() / "secure/public_key_digest.bin");
    conf("ZAN50R2", "security.conf", std::string(kSecureBoot));
    const Bytes plain = image_bytes(0x1800, 8, true);
    const Bytes signed_loader = [&] {
        std::ifstream pem(signer);
        return zansecure::sign_bootloader_v2(pem, plain);
    }();
    auto chip = this->chip("ZAN50R2", "sdm", {"--secure-download-mode"}, true);
    const Bytes before = chip->flash(0, signed_loader.size());

    const CliResult refused = download(*chip, {image("bin/boot.bin", plain, 0)});
    EXPECT_NE(refused.status, 0) << refused.out << refused.err;
    EXPECT_EQ(summary(refused).value("message_number", Json()), Json(12)) << refused.out;
    EXPECT_NE(visible_text(refused).find("boot.bin at 0x0"), std::string::npos) << visible_text(refused);
    EXPECT_TRUE(chip->flash(0, signed_loader.size()) == before) << "the unsigned loader was written";

    const CliResult passed = download(*chip, {image("bin/boot.bin", signed_loader, 0)});
    EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
    EXPECT_TRUE(chip->flash(0, signed_loader.size()) == signed_loader);
}

using CodingScheme = SecureDownload;

// The key blocks of a ZAN50 under 3/4 coding hold 24 bytes: its flash key
// and its version 1 secure-boot key are 24 bytes long, and the chip boots
// (its ROM decrypts and checks the boot loader with the keys it holds).
TEST_F(CodingScheme, Zan50UnderThreeFourCodingGetsTwentyFourByteKeysAndBoots) {
    boot_log_check("ZAN50");
    conf("ZAN50", "security.conf", std::string(kEncrypt) + std::string(kSecureBoot) + std::string(kRecord));
    auto chip = this->chip("ZAN50", "coded");
    chip->power_off();
    Json fuses = chip->efuses();
    fuses["fields"]["CODING_SCHEME"] = 1;
    write_text(chip->state() / "efuse.json", fuses.dump());
    chip->restart();

    const Bytes boot = image_bytes(0x2800, 6, true);
    const Bytes app = image_bytes(0x4000, 7, false);
    const CliResult r = download(*chip, {image("bin/boot.bin", boot, 0x1000), image("bin/app.bin", app, kAppOffset)});
    const Json s = summary(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s.value("state", ""), "ZAN_DL_FINISH") << s.dump();
    EXPECT_NE(visible_text(r).find("...fw check pass ..."), std::string::npos) << "no firmware boot\n" << r.out;
    // Passed: the keys are in the chip and the record alone.
    expect_no_key_files_of(*chip);
    const Bytes flash_key = recorded_key(*chip, 1, work() / "secure/encrypt_keys.csv");
    const Bytes boot_key = recorded_key(*chip, 2, work() / "secure/encrypt_keys.csv");
    EXPECT_EQ(flash_key.size(), 24u);
    EXPECT_EQ(boot_key.size(), 24u);
    EXPECT_TRUE(zansecure::decrypt_flash(flash_key, kAppOffset, 0, chip->flash(kAppOffset, app.size())) == app);
    expect_no_key_bytes(r, flash_key, "the flash key");
    expect_no_key_bytes(r, boot_key, "the secure-boot key");
}

// A ZAN50 under 3/4 coding left with its enable fuses burnt and no key (as a
// download that wrote a 32-byte key for it left it) is finished by a forced
// download with a 24-byte key, and boots.
TEST_F(CodingScheme, Zan50LeftWithoutItsKeyIsFinishedByAForcedDownload) {
    boot_log_check("ZAN50");
    conf("ZAN50", "security.conf",
         std::string(kEncrypt) + std::string(kRecord) + "[SECURE OTHER CONFIG]\nflash_force_write_enable = True\n");
    auto chip = this->chip("ZAN50", "left");
    chip->power_off();
    Json fuses = chip->efuses();
    fuses["fields"]["CODING_SCHEME"] = 1;
    fuses["fields"]["FLASH_CRYPT_CNT"] = 0x7F;
    fuses["fields"]["FLASH_CRYPT_CONFIG"] = 15;
    write_text(chip->state() / "efuse.json", fuses.dump());
    chip->restart();

    const Bytes boot = image_bytes(0x2800, 16, true);
    const Bytes app = image_bytes(0x4000, 17, false);
    const CliResult r = download(*chip, {image("bin/boot.bin", boot, 0x1000), image("bin/app.bin", app, kAppOffset)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(summary(r).value("state", ""), "ZAN_DL_FINISH") << r.out;
    EXPECT_NE(visible_text(r).find("...fw check pass ..."), std::string::npos) << "no firmware boot\n" << r.out;
    expect_no_key_files_of(*chip);
    const Bytes flash_key = recorded_key(*chip, 1, work() / "secure/encrypt_keys.csv");
    EXPECT_EQ(flash_key.size(), 24u);
    EXPECT_TRUE(zansecure::decrypt_flash(flash_key, kAppOffset, 0, chip->flash(kAppOffset, app.size())) == app);
}

} // namespace
} // namespace sdtest
