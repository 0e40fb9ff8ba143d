// Key files and records in a ./secure that several programs share: each chip
// gets, records and boots with a key of its own, and a key file replaced by a
// process that was killed midway leaves no copy of a clear key behind.
#include "key_record_text.h"
#include "secure_download_fixture.h"

#include <map>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sdtest {
namespace {

using quorben::test::record_fields;
using quorben::test::text_lines;
using quorben::test::unhex;

class SharedSecureFolder : public SecureDownload {
protected:
    std::vector<std::string> cli_args(const VChip& c, const std::vector<std::string>& images) const {
        std::vector<std::string> args{"download", "--workdir", work().string(), "--json",
                                      "--chip",   c.model(),   "--port",        c.port()};
        for (const auto& i : images) args.insert(args.end(), {"--image", i});
        return args;
    }
    // What one program showed and logged of its chip.
    std::string text_of(const CliResult& r, const VChip& c) const {
        const fs::path log = work() / "logs" / (c.mac_digits() + ".txt");
        return r.out + r.err + (fs::exists(log) ? read_text(log) : std::string());
    }
};

TEST_F(SharedSecureFolder, TwoProgramsSharingAFolderGiveEachChipItsOwnKey) {
    const std::string model = "ZAN50R2";
    boot_log_check(model);
    conf(model, "security.conf",
         "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[FLASH ENCRYPTION KEYS LOCAL SAVE]\nkeys_save_enable = "
         "True\n");
    const std::vector<std::string> images{image("bin/boot.bin", image_bytes(0x3000, 51, true), 0),
                                          image("bin/app.bin", image_bytes(0x6000, 52, false), kAppOffset)};
    constexpr int kRounds = 3;
    std::vector<std::unique_ptr<VChip>> chips;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto a = chip(model, "a" + std::to_string(round));
        auto b = chip(model, "b" + std::to_string(round));
        fs::create_directories(tmp_.path() / "pa");
        fs::create_directories(tmp_.path() / "pb");
        quorben::test::CliProcess pa(cli_args(*a, images), tmp_.path() / "pa");
        quorben::test::CliProcess pb(cli_args(*b, images), tmp_.path() / "pb");
        const CliResult ra = pa.wait(std::chrono::seconds(180));
        const CliResult rb = pb.wait(std::chrono::seconds(180));
        for (const auto& [r, c] : {std::pair{&ra, a.get()}, std::pair{&rb, b.get()}}) {
            const std::string seen = text_of(*r, *c);
            EXPECT_EQ(r->status, 0) << seen;
            EXPECT_NE(seen.find("...fw check pass ..."), std::string::npos) << "no firmware boot\n" << seen;
            EXPECT_EQ(seen.find("invalid header"), std::string::npos) << seen;
        }
        chips.push_back(std::move(a));
        chips.push_back(std::move(b));
    }

    // Each chip's last record line holds the key in its fuses; no two chips share one.
    std::map<std::string, std::string> line_of;
    for (const std::string& line : text_lines(read_text(work() / "secure/encrypt_keys.csv")))
        if (!line.empty() && !line.ends_with(",superseded")) line_of[record_fields(line)[0]] = line;
    std::set<std::string> burnt;
    for (const auto& c : chips) {
        SCOPED_TRACE(c->mac_digits());
        const Bytes in_chip = key_in_block(*c, "BLOCK5", 0, 32);
        ASSERT_TRUE(line_of.contains(c->mac_digits())) << "no record of the chip";
        EXPECT_EQ(hex(unhex(record_fields(line_of[c->mac_digits()])[1])), hex(in_chip))
            << "the record holds another key";
        expect_no_key_files_of(*c);
        EXPECT_TRUE(burnt.insert(hex(in_chip)).second) << "two chips got the same key";
    }
}

// The pid of a process that has ended.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(SharedSecureFolder, CopiesOfKeysThatKilledProcessesLeftAreSweptAtStart) {
    const fs::path secure = work() / "secure";
    const fs::path dead =
        secure / (".flash_encrypt_key_026B74000001.bin.qbtmp-" + std::to_string(dead_pid()) + "-00000000deadbeef");
    write_file(dead, quorben::test::random_bytes(32, 61));
    // A writer that lives on (here: this test) keeps its temporary file.
    const fs::path live =
        secure / (".flash_encrypt_key_026B74000002.bin.qbtmp-" + std::to_string(::getpid()) + "-00000000feedface");
    write_file(live, quorben::test::random_bytes(32, 62));
    write_file(secure / "flash_encrypt_key_026B74000003.bin", quorben::test::random_bytes(32, 63));

    auto c = chip("ZAN50R2", "plain", {}, true);
    const CliResult r = download(*c, {image("bin/app.bin", image_bytes(0x2000, 64, false), kAppOffset)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dead)) << "a dead process's copy of a key is still there";
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(secure / "flash_encrypt_key_026B74000003.bin")) << "a key file was swept";
}

} // namespace
} // namespace sdtest
