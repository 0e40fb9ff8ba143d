// Key files, record keys and a "./secure" that are not what a secured
// download needs: each ends the job with its numbered message before
// anything is burnt, and no key byte shows in the job log or the output.
#include "secure_download_fixture.h"

namespace sdtest {
namespace {

// The flags come last and default to false, so a case names them only when it needs them.
// secure_is_file is looked at before secure_missing.
struct BadCase {
    std::string what;
    std::string settings;                             // security.conf after "flash_encryption_en"
    std::vector<std::pair<std::string, Bytes>> files; // below the working folder
    std::vector<int> numbers;                         // the message numbers that fit
    bool secure_is_file = false;
    bool folder_at_record_key = false;
    bool secure_missing = false;
};

using BadInput = SecureDownload;

TEST_F(BadInput, EachEndsInItsMessageBeforeAnyBurnAndShowsNoKey) {
    const std::string customer = "[SECURE OTHER CONFIG]\nflash_encryption_use_customer_key_enable = True\n"
                                 "flash_encryption_use_customer_key_path = ./secure/given.key\n";
    const std::string records = "[FLASH ENCRYPTION KEYS LOCAL SAVE]\nkeys_save_enable = True\n"
                                "encrypt_keys_enable = True\nencrypt_keys_aeskey_path = ./secure/record.key\n";
    // The key lengths are wrong on purpose: 31 is one byte short of a 32-byte key, and 20 is no
    // AES key length (16, 24 or 32). The trailing booleans are positional: "false, true" sets
    // folder_at_record_key.
    const std::vector<BadCase> cases{
        {"customer key file missing", customer, {}, {12}},
        {"customer key of 31 bytes", customer, {{"secure/given.key", quorben::test::random_bytes(31, 1)}}, {12}},
        {"record key of 20 bytes", records, {{"secure/record.key", quorben::test::random_bytes(20, 2)}}, {17}},
        {"record key missing", records, {}, {17}},
        {"record key is a folder", records, {}, {17}, false, true},
        {"./secure is a file", "", {}, {12}, true},
        {"./secure missing", "", {}, {12}, false, false, true},
    };
    const Bytes app = image_bytes(0x2000, 9, false);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const BadCase& c = cases[n];
        SCOPED_TRACE(c.what);
        // All cases share one working folder, so what the last one left has to go first.
        // remove_all copes with a plain file and with nothing there as well as with a folder.
        fs::remove_all(work() / "secure");
        fs::remove_all(work() / "logs");
        if (c.secure_is_file) {
            write_text(work() / "secure", "not a folder\n");
        } else if (!c.secure_missing) {
            fs::create_directories(work() / "secure");
            // Replaces the mode with owner-only access whatever the umask gave, so that the
            // folder's permissions are not what ends the job.
            fs::permissions(work() / "secure", fs::perms::owner_all);
        }
        // A folder under the key's own name: the path exists, yet no key can be read from it.
        if (c.folder_at_record_key) fs::create_directories(work() / "secure/record.key");
        for (const auto& [name, bytes] : c.files) write_file(work() / name, bytes);
        conf("ZAN50R2", "security.conf", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n" + c.settings);

        // The case number goes into the chip's name, bad0 to bad6, so the fuse checks below look
        // at this case's chip and not at an earlier one.
        auto chip = this->chip("ZAN50R2", "bad" + std::to_string(n), {}, true);
        const CliResult r = download(*chip, {image("bin/app.bin", app, kAppOffset)});
        const Json s = summary(r);
        EXPECT_NE(r.status, 0) << r.out << r.err;
        // The default is true, so a summary without "passed" fails the check instead of slipping
        // through.
        EXPECT_EQ(s.value("passed", true), false) << s.dump();
        // A missing number becomes a null Json. is_number() is asked first, so that get<int>()
        // isn't reached for it and the case fails with the summary printed.
        const Json number = s.value("message_number", Json());
        EXPECT_TRUE(number.is_number() && std::ranges::find(c.numbers, number.get<int>()) != c.numbers.end())
            << s.dump();
        // The enable counter and the key's purpose must both still be 0: a chip with encryption
        // enabled but no usable key would be the costly result, since eFuse bits can't be cleared.
        EXPECT_EQ(chip->fuse("SPI_BOOT_CRYPT_CNT"), 0u) << "burnt before failing";
        EXPECT_EQ(chip->fuse("KEY_PURPOSE_1"), 0u) << "key burnt before failing";
        if (c.secure_missing) {
            EXPECT_FALSE(fs::exists(work() / "secure")) << "made by the failed download";
        }
        // Without a ./secure folder there are no key files below it to compare the output with. In
        // the other cases the list covers the given key, the record key and the chip's own key
        // file.
        if (!c.secure_is_file && !c.secure_missing) {
            expect_no_key_text(r, {work() / "secure/given.key", work() / "secure/record.key", flash_key_file(*chip)});
        }
    }
}

} // namespace
} // namespace sdtest
