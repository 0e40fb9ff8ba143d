// Chips that a download must not change, or may change only in their own
// way: already secured, download modes disabled, a MAC whose CRC does not
// match, secure download mode; and a download that dies after the enable
// burns leaves a chip that the next download refuses unless forced.
#include "link/secure/zansecure.h"
#include "secure_download_fixture.h"

#include <csignal>
#include <thread>

namespace sdtest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefused = "14-already flash encrypt or secure boot";

// A whole flash of recognisable bytes, so that any write or erase shows.
Bytes pattern() {
    Bytes p(kFlashBytes);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return p;
}

// A report of nothing, or none at all.
bool burnt_nothing(const Json& provisioned) {
    return provisioned.is_null() ||
           (provisioned.is_object() && provisioned["fuses_burnt"].empty() && provisioned["keys"].empty());
}

class Refusal : public SecureDownload {
protected:
    // The chip's flash holds the pattern before its process starts.
    std::unique_ptr<VChip> patterned_chip(const std::string& model, const std::string& name,
                                          std::vector<std::string> extra, bool pty = false) {
        write_file(tmp_.path() / name / "flash.bin", pattern());
        return chip(model, name, std::move(extra), pty);
    }
    std::vector<std::string> two_images(const std::string& model) {
        return {image("bin/boot.bin", image_bytes(0x2000, 1, true), boot_offset(model)),
                image("bin/app.bin", image_bytes(0x3000, 2, false), kAppOffset)};
    }
    static void expect_failed(const CliResult& r, const Json& s, const std::string& state, std::optional<int> number) {
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_EQ(s.value("passed", true), false) << s.dump();
        EXPECT_EQ(s.value("state", ""), state) << s.dump();
        if (number) {
            EXPECT_EQ(s.value("message_number", Json()), Json(*number)) << s.dump();
        }
    }
};

// One model of each eFuse layout, the boot loader at each offset, and V1 with its own write path.
class AlreadySecured : public Refusal, public ::testing::WithParamInterface<std::string> {};

TEST_P(AlreadySecured, IsNeitherWrittenNorErased) {
    const std::string model = GetParam();
    auto chip = patterned_chip(model, "secured", {"--already-secured"}, true);
    const CliResult d = download(*chip, two_images(model));
    const Json ds = summary(d);
    expect_failed(d, ds, "ZAN_DL_DOWNLOAD_ERROR", 14);
    EXPECT_TRUE(ds.value("message", "").starts_with(kRefused)) << ds.dump();
    EXPECT_TRUE(burnt_nothing(ds.value("provisioned", Json("missing")))) << ds.dump();

    const CliResult e = cli({"erase", "--chip", model, "--port", chip->port()});
    const Json es = summary(e);
    expect_failed(e, es, "ZAN_DL_DOWNLOAD_ERROR", 14);
    EXPECT_TRUE(es.value("message", "").starts_with(kRefused)) << es.dump();
    EXPECT_TRUE(chip->flash() == pattern()) << "the flash was changed";
}

INSTANTIATE_TEST_SUITE_P(Models, AlreadySecured,
                         ::testing::Values("ZAN50", "ZAN50M1", "ZAN50R2", "ZAN50R1", "ZAN50R4", "ZAN50V1"),
                         [](const auto& p) { return p.param; });

TEST_F(Refusal, DownloadDisabledAndBadMacCrcEndBeforeAnyWrite) {
    struct Case {
        std::string model;
        std::string flag;
        std::string state;
        std::optional<int> number;
    };
    const Case cases[] = {
        {"ZAN50", "--download-disabled", "ZAN_DL_DOWNLOAD_DIS", std::nullopt},
        {"ZAN50R2", "--download-disabled", "ZAN_DL_DOWNLOAD_DIS", std::nullopt},
        // The driver's own state stays, with the efuse box.
        {"ZAN50", "--bad-mac-crc", "ZAN_DL_EFUSE_ERROR", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + c.flag);
        auto chip = patterned_chip(c.model, lower(c.model) + c.flag, {c.flag});
        const CliResult r = download(*chip, two_images(c.model));
        const Json s = summary(r);
        expect_failed(r, s, c.state, c.number);
        if (c.number) {
            EXPECT_TRUE(s.value("message", "").starts_with("5-chip efuse check fail")) << s.dump();
        }
        EXPECT_TRUE(chip->flash() == pattern()) << "the flash was changed";
    }
}

TEST_F(Refusal, SecureDownloadModeWritesOverTheRomAndRecordsTheHiddenMac) {
    for (const std::string model : {"ZAN50R2", "ZAN50M2"}) {
        SCOPED_TRACE(model);
        fs::remove_all(work() / "configure");
        conf(model, "spi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
        auto chip = this->chip(model, "sdm-" + lower(model), {"--secure-download-mode"}, true);
        const Bytes app = image_bytes(0x4000, 5, false);
        const CliResult r = download(*chip, {image("bin/app.bin", app, kAppOffset)});
        const Json s = summary(r);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(s.value("state", ""), "ZAN_DL_FINISH") << s.dump();
        EXPECT_EQ(s.value("mac", ""), "************") << s.dump();
        EXPECT_TRUE(chip->flash(kAppOffset, app.size()) == app);
        const std::string record = read_text(work() / "configure/mac.csv");
        std::size_t hidden = 0;
        for (std::size_t at = record.find("************"); at != std::string::npos;
             at = record.find("************", at + 12))
            ++hidden;
        EXPECT_EQ(hidden, 1u) << record;
    }
}

TEST_F(Refusal, AChipLostAfterTheEnableBurnsIsRefusedNextTimeUnlessForced) {
    const std::string model = "ZAN50R2";
    boot_log_check(model);
    conf(model, "security.conf", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n");
    const Bytes boot = image_bytes(0x3000, 7, true);
    const Bytes app = image_bytes(0x6000, 8, false);
    const std::vector<std::string> images{image("bin/boot.bin", boot, 0), image("bin/app.bin", app, kAppOffset)};
    // Slow erases hold the write open long enough to pull the plug after the burns.
    auto chip = this->chip(model, "lost", {"--fault", "slow-erase:350"});

    std::vector<std::string> args{"download",   "--chip",    model,           "--port",
                                  chip->port(), "--workdir", work().string(), "--json"};
    for (const std::string& i : images) args.insert(args.end(), {"--image", i});
    quorben::test::CliProcess run(args, tmp_.path());
    bool killed = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        // The key and then its read protection go in after the enable burns;
        // the slow erase of the first image follows.
        if (chip->fuse("KEY_PURPOSE_1") == 4 && (chip->fuse("RD_DIS") >> 1 & 1u)) {
            std::this_thread::sleep_for(300ms);
            chip->signal(SIGKILL);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(killed) << "the key was never burnt\n" << run.output_so_far();
    const CliResult lost = run.wait();
    const Json ls = summary(lost);
    EXPECT_NE(lost.status, 0);
    EXPECT_EQ(ls.value("passed", true), false) << ls.dump();
    // A port that vanishes is a port error, whichever step it cut short.
    EXPECT_EQ(ls.value("state", ""), "ZAN_DL_CONNECT_ERROR") << ls.dump();
    // What was burnt before the loss is still reported.
    const Json p = ls.value("provisioned", Json());
    ASSERT_TRUE(p.is_object()) << ls.dump();
    bool counter = false;
    for (const Json& f : p["fuses_burnt"]) counter = counter || (f["name"] == "SPI_BOOT_CRYPT_CNT" && f["value"] == 7);
    EXPECT_TRUE(counter) << p.dump();
    expect_report_matches_chip(p, *chip);
    EXPECT_EQ(chip->fuse("SOFT_DIS_JTAG"), 0u) << "disable fields burnt before the images were written";
    const fs::path key_file = flash_key_file(*chip);
    expect_no_key_text(lost, {key_file});
    ASSERT_EQ(chip->fuse("SPI_BOOT_CRYPT_CNT"), 7u);

    // Power back on: the ROM starts with encryption on.
    chip->options().extra.erase(std::ranges::find(chip->options().extra, "--fault"), chip->options().extra.end());
    chip->restart();
    const Bytes after_loss = chip->flash();
    const CliResult refused = download(*chip, images);
    const Json rs = summary(refused);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(rs.value("message_number", Json()), Json(14)) << rs.dump();
    EXPECT_TRUE(chip->flash() == after_loss) << "a refused download wrote";

    // Forced: the chip encrypts with the key it holds; no new key is made.
    ASSERT_TRUE(fs::exists(key_file)) << "a chip that failed lost its key file";
    const Bytes key = read_file(key_file);
    conf(model, "security.conf",
         "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[SECURE OTHER CONFIG]\nflash_force_write_enable = True\n");
    const CliResult forced = download(*chip, images);
    const Json again = summary(forced).value("provisioned", Json());
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_TRUE(!again.is_object() || again["keys"].empty()) << "a key burnt again: " << again.dump();
    // The lost download kept the chip's key file: the write is verified against that key, then the file goes.
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again.value("write_verified", false), true) << again.dump();
    EXPECT_NE(visible_text(forced).find("the write is verified against it"), std::string::npos) << forced.out;
    EXPECT_EQ(visible_text(forced).find("The write was not verified"), std::string::npos) << forced.out;
    for (const Json& f : again["fuses_burnt"])
        EXPECT_NE(f["name"], "SPI_BOOT_CRYPT_CNT") << "the counter, set already, is reported burnt again";
    EXPECT_NE(visible_text(forced).find("...fw check pass ..."), std::string::npos) << forced.out;
    EXPECT_TRUE(key_in_block(*chip, "BLOCK5", 0, 32) == key) << "a new key was burnt";
    expect_no_key_files_of(*chip);
    EXPECT_TRUE(zansecure::decrypt_flash(key, 0, 1, chip->flash(0, boot.size())) == boot);
    EXPECT_TRUE(zansecure::decrypt_flash(key, kAppOffset, 1, chip->flash(kAppOffset, app.size())) == app);
    expect_no_key_bytes(forced, key, "the chip's key");
}

} // namespace
} // namespace sdtest
