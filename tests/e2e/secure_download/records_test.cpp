// Twenty secured downloads at once from one quorben-cli: one whole key
// record per chip in the shared record file, each field the chip's key, in
// clear or decryptable by a stock openssl with the record key.
#include "secure_download_fixture.h"

#include <cstdlib>
#include <map>

namespace sdtest {
namespace {

constexpr int kPorts = 20;

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string::size_type from = 0;
    for (auto at = line.find(sep); at != std::string::npos; at = line.find(sep, from = at + 1))
        out.push_back(line.substr(from, at - from));
    out.push_back(line.substr(from));
    return out;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

class Records : public SecureDownload {
protected:
    // A field of the encrypted record, decrypted by the openssl command-line tool.
    Bytes openssl_decrypt(const std::string& field, const Bytes& record_key) {
        const fs::path in = tmp_.path() / "field.bin";
        const fs::path out = tmp_.path() / "field.plain";
        write_file(in, unhex(field.substr(32)));
        fs::remove(out);
        const std::string cmd = "openssl enc -d -aes-" + std::to_string(record_key.size() * 8) + "-cbc -K " +
                                quorben::test::hex(record_key) + " -iv " + field.substr(0, 32) + " -in " + in.string() +
                                " -out " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return fs::exists(out) ? read_file(out) : Bytes{};
    }
};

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
        for (const std::string& line : split(text, '\n')) {
            if (line.empty()) continue;
            ++lines;
            const auto fields = split(line, ',');
            ASSERT_EQ(fields.size(), 2u) << "not a whole record: " << line;
            EXPECT_TRUE(macs.insert(fields[0]).second) << "MAC twice: " << fields[0];
            ASSERT_TRUE(num_of_mac.contains(fields[0])) << line;
            // The key the chip holds; its key file is gone since it passed.
            const VChip& c = *chips[static_cast<std::size_t>(num_of_mac[fields[0]] - 1)];
            expect_no_key_files_of(c);
            const Bytes key = c.key_in_block("BLOCK5", 0, 32);
            if (encrypted) {
                ASSERT_EQ(fields[1].size(), 128u) << line;
                EXPECT_EQ(quorben::test::hex(openssl_decrypt(fields[1], record_key)), quorben::test::hex(key)) << line;
            } else {
                EXPECT_EQ(fields[1], upper(quorben::test::hex(key)));
            }
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(kPorts)) << text;
        EXPECT_TRUE(text.ends_with("\n"));
        if (encrypted) {
            expect_no_key_text(r, {work() / "secure/record.key"});
            for (const auto& c : chips) expect_no_key_bytes(r, c->key_in_block("BLOCK5", 0, 32), c->mac + "'s key");
        }
    }
}

} // namespace
} // namespace sdtest
