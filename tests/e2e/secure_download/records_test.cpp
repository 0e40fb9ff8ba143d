// Twenty secured downloads at once from one quorben-cli: one whole key
// record per chip in the shared record file, each field the chip's key, in
// clear or decryptable by a stock openssl with the record key.
#include "key_record_text.h"
#include "secure_download_fixture.h"

#include <cstdlib>
#include <map>

namespace sdtest {
namespace {

constexpr int kPorts = 20;

using Records = SecureDownload;

TEST_F(Records, TwentyPortsAtOnceLeaveTwentyWholeRecords) {
    const Bytes record_key = quorben::test::random_bytes(32, 77);
    write_file(work() / "secure/record.key", record_key);
    const Bytes boot = image_bytes(0x1000, 3, true);
    const Bytes app = image_bytes(0x3000, 4, false);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "record encryption" : "plain record");
        conf("ZAN50R2", "security.conf",
             std::string("[FLASH ENCRYPTION]\nflash_encryption_en = True\n[FLASH ENCRYPTION KEYS LOCAL SAVE]\n"
                         "keys_save_enable = True\nencrypt_keys_aeskey_path = ./secure/record.key\n"
                         "encrypt_keys_enable = ") +
                 (encrypted ? "True" : "False") + "\n");
        std::vector<std::unique_ptr<VChip>> chips;
        std::vector<std::string> args{"download",
                                      "--chip",
                                      "ZAN50R2",
                                      "--image",
                                      image("boot.bin", boot, 0),
                                      "--image",
                                      image("app.bin", app, kAppOffset)};
        for (int n = 1; n <= kPorts; ++n) {
            chips.push_back(chip("ZAN50R2", (encrypted ? "aes" : "plain") + std::to_string(n), {}, true));
            args.insert(args.end(), {"--port", chips.back()->port()});
        }
        const CliResult r = cli(args, std::chrono::seconds(300));
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        // Port number (its place on the command line) by MAC.
        std::map<std::string, int> num_of_mac;
        const std::string record_name = encrypted ? "encrypt_keys_with_aes.csv" : "encrypt_keys.csv";
        for (const Json& s : summaries(r)) {
            EXPECT_EQ(s["passed"], true) << s.dump();
            const Json records = s["provisioned"].is_object() ? s["provisioned"]["records"] : Json();
            EXPECT_TRUE(records.is_array() && records.size() == 1 &&
                        records[0].get<std::string>().ends_with(record_name))
                << s.dump();
            for (int n = 1; n <= kPorts; ++n)
                if (s["port"] == chips[static_cast<std::size_t>(n - 1)]->port()) num_of_mac[s["mac"]] = n;
        }
        ASSERT_EQ(num_of_mac.size(), static_cast<std::size_t>(kPorts)) << r.out;

        const std::string text = read_text(work() / "secure" / record_name);
        std::set<std::string> macs;
        std::size_t lines = 0;
        for (const std::string& line : quorben::test::text_lines(text)) {
            if (line.empty()) continue;
            ++lines;
            const auto fields = quorben::test::record_fields(line);
            ASSERT_EQ(fields.size(), 2u) << "not a whole record: " << line;
            EXPECT_TRUE(macs.insert(fields[0]).second) << "MAC twice: " << fields[0];
            ASSERT_TRUE(num_of_mac.contains(fields[0])) << line;
            // The key the chip holds; its key file is gone since it passed.
            const VChip& c = *chips[static_cast<std::size_t>(num_of_mac[fields[0]] - 1)];
            expect_no_key_files_of(c);
            const Bytes key = key_in_block(c, "BLOCK5", 0, 32);
            if (encrypted) {
                ASSERT_EQ(fields[1].size(), 128u) << line;
                EXPECT_EQ(quorben::test::hex(quorben::test::openssl_decrypt_field(tmp_.path(), record_key, fields[1])),
                          quorben::test::hex(key))
                    << line;
            } else {
                EXPECT_EQ(fields[1], upper(quorben::test::hex(key)));
            }
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(kPorts)) << text;
        EXPECT_TRUE(text.ends_with("\n"));
        if (encrypted) {
            expect_no_key_text(r, {work() / "secure/record.key"});
            for (const auto& c : chips)
                expect_no_key_bytes(r, key_in_block(*c, "BLOCK5", 0, 32), c->mac_digits() + "'s key");
        }
    }
}

} // namespace
} // namespace sdtest
