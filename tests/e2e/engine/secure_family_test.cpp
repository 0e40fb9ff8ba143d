// The second-generation driver against quorben-vchip processes: its settings
// table and warning per model, the MAC with its CRC, the baud change of a
// 40 MHz part, the flash supply step, the write step under flash encryption,
// and a chip left half-provisioned by a failed download.
#include "config/my_logger.h"
#include "e2e_fixture.h"
#include "engine/downloader_factory.h"
#include "engine/zan50_serial_downloader.h"
#include "link/checksums.h"
#include "link/secure/zansecure.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace quorben::engine::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Encrypted images are opened with this same offset: the job writes to it and decrypt_flash takes
// it as the address, so both uses have to change together. It lies on a 4 KiB sector boundary, so
// a write from here has no lead-in to erase.
constexpr std::uint32_t kAppOffset = 0x10000;

// Takes the model by value and lowers that copy in place, so "ZAN50R2" gives "zan50r2", the folder
// name write_conf is given elsewhere.
std::string folder_of(std::string model) {
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::ranges::transform(model, model.begin(), [](unsigned char c) { return std::tolower(c); });
    return model;
}

// The cast is to a reference, so a factory that returned some other driver for the model would
// make it throw std::bad_cast and fail the test instead of handing back a null pointer.
const ZAN50SerialDownloader& family(const Downloader& d) { return dynamic_cast<const ZAN50SerialDownloader&>(d); }

// Cipher text covers whole units of the XTS scheme; the plain image is the
// front of what it opens to.
std::size_t whole_units(std::size_t n) {
    // The unit is asked for scheme 1, the same scheme number opened() decrypts with; other schemes
    // have to work out their own unit, as FirstProvisioningFollowsEachKeyScheme does.
    const std::size_t unit = zansecure::flash_unit_size(1);
    // Integer division rounds up to the next multiple: were the unit 16, 9000 bytes would become
    // (9000 + 15) / 16 * 16 = 9008, while a size already on a multiple stays as it is.
    return (n + unit - 1) / unit * unit;
}
// `stored` has to start at `offset` and span whole units, which is why callers read
// whole_units(size) bytes from the flash and pass the unpadded size separately.
Bytes opened(const Bytes& key, std::uint32_t offset, const Bytes& stored, std::size_t plain_size) {
    Bytes plain = zansecure::decrypt_flash(key, offset, 1, stored);
    // Cuts off the padding that filled the last unit, so the result can be compared with the image
    // file byte for byte.
    plain.resize(plain_size);
    return plain;
}

// The search is case-sensitive and looks anywhere in the text, line ends included.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Adds a captured console to the engine fixture, plus helpers that start a virtual chip on a named
// state folder and read its eFuses back from that folder. Tests can thus compare what the engine
// reports with what the chip really holds.
class SecureFamily : public EngineE2E {
protected:
    void SetUp() override {
        EngineE2E::SetUp();
        // The writer holds `this`, so it must not outlive the fixture; TearDown replaces it.
        config::set_console_writer([this](config::ConsoleStream, std::string_view line) {
            std::lock_guard lock(console_mutex_);
            // The newline is put back here because the writer gets a line without one, and the
            // expectations on console() include the "\n".
            console_ += std::string(line) + "\n";
        });
    }
    void TearDown() override {
        // An empty writer drops the captured `this` first, before the base fixture is taken down
        // and console_ is destroyed.
        config::set_console_writer({});
        EngineE2E::TearDown();
    }
    // Returns a copy made under the lock, so the caller can search it while further lines are
    // still being added. The text builds up over the whole test: in a loop it also holds the lines
    // of earlier cases.
    std::string console() {
        std::lock_guard lock(console_mutex_);
        return console_;
    }

    // Over RFC 2217 (rfc set) the reset lines work, as a re-entry into download mode needs.
    std::unique_ptr<quorben::test::VirtualChip> chip(const std::string& model, const std::string& state,
                                                     std::vector<std::string> extra = {}, bool rfc = false) {
        using quorben::test::Wire;
        // The state folder outlives the process. A second chip started on the same name goes on
        // with the eFuses and flash found there, while a new name gives a fresh chip; a test may
        // also put flash.bin there before the start.
        return std::make_unique<quorben::test::VirtualChip>(
            model, quorben::test::ChipOptions{.wire = rfc ? Wire::Rfc2217 : Wire::Pty,
                                              .state = dir_.path() / state,
                                              .extra = std::move(extra)});
    }
    // Parses the file anew on each call, so two calls give snapshots from before and after a job.
    // A missing file or missing "fields" entry throws, which fails the test.
    nlohmann::json efuse_fields(const std::string& state) {
        std::ifstream in(dir_.path() / state / "efuse.json");
        return nlohmann::json::parse(in).at("fields");
    }
    // The first `len` bytes of a key block as the key's bytes (the block holds them reversed).
    Bytes key_in_block(const std::string& state, const std::string& block, std::size_t len) {
        // The file is read directly, not through the engine, so the key checked is the one the
        // chip holds and not one the engine claims to have burnt.
        std::ifstream in(dir_.path() / state / "efuse.json");
        std::istringstream words(nlohmann::json::parse(in).at("blocks").at(block).get<std::string>());
        Bytes all;
        // The block is text with one hexadecimal byte per word, separated by white space.
        for (std::string b; words >> b;) all.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
        // A block shorter than the key gives an empty result, which the callers catch by checking
        // the size.
        if (all.size() < len) return {};
        // The front is cut off before it is reversed; the other way round would take the far end
        // of the block. With the block "01 02 03 04" and len 2 the result is 02 01.
        Bytes key(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
        std::ranges::reverse(key);
        return key;
    }

    // Guards console_, which the console writer appends to and console() copies.
    std::mutex console_mutex_;
    std::string console_;
};

// Uses to_hex's default letter case, since the result is compared as text with the sha256_hex
// field of the provisioning report.
std::string sha256_hex(const Bytes& data) {
    std::array<std::uint8_t, 32> md{};
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    return zantool::to_hex(md);
}

// ---- settings and warning ----------------------------------------------------------------

TEST_F(SecureFamily, WarningAndBurnTableFollowEachModelsSettings) {
    // One model with its security.conf and the port number given to make_downloader. `lines` are
    // fragments the warning must contain, while `burn` has to match the whole table, also in rows
    // that show no warning.
    struct Case {
        std::string model;
        std::string security_conf;
        int num;
        std::string title; // empty: no warning
        std::vector<std::string> lines;
        zanefuse::FieldValues burn;
    };
    // The rows show how a setting turns into a burn value. Left unset on ZAN50R2, SOFT_DIS_JTAG
    // burns 7; True on ZAN50L1 burns 1; 0 on ZAN50R5 takes the field out of the table though the
    // warning still prints it. ZAN50R5 gets its settings from the section named "ZAN50R*", and
    // fields shown as False do not appear in the table.
    const std::vector<Case> cases{
        {"ZAN50R2",
         "[FLASH ENCRYPTION]\nflash_encryption_en = True\n",
         1,
         "ZAN50R SECURITY FEATURES ENABLE",
         {"SOFT_DIS_JTAG: 7\n", "HARD_DIS_JTAG: False\n", "flash encrypt key block index: 1\n\n"},
         {{"SOFT_DIS_JTAG", 7}}},
        {"ZAN50L1",
         "[SECURE BOOT]\nsecure_boot_en = True\n[ZAN50L1 EFUSE BIT CONFIG]\nSOFT_DIS_JTAG = True\n",
         1,
         "ZAN50L SECURITY FEATURES ENABLE",
         {"SOFT_DIS_JTAG: True\n", "DIS_PAD_JTAG: False\n"},
         {{"SOFT_DIS_JTAG", 1}}},
        {"ZAN50M1",
         "[SECURE BOOT]\nsecure_boot_en = True\n[ZAN50M1 EFUSE BIT CONFIG]\nHARD_DIS_JTAG = True\n",
         1,
         "ZAN50M SECURITY FEATURES ENABLE",
         {"HARD_DIS_JTAG: True\n", "SOFT_DIS_JTAG: False\n"},
         {{"HARD_DIS_JTAG", 1}}},
        {"ZAN50R5",
         "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[ZAN50R* EFUSE BIT CONFIG]\nSOFT_DIS_JTAG = 0\n"
         "DIS_DIRECT_BOOT = True\n",
         1,
         "ZAN50R SECURITY FEATURES ENABLE",
         {"SOFT_DIS_JTAG: 0\n", "DIS_DIRECT_BOOT: True\n"},
         {{"DIS_DIRECT_BOOT", 1}}},
        {"ZAN50M2",
         "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[FLASH ENCRYPTION KEYS LOCAL SAVE]\n"
         "keys_save_enable = True\nencrypt_keys_enable = True\nencrypt_keys_aeskey_path = .\\secure\\rk.bin\n",
         1,
         "ZAN50M2 SECURITY FEATURES ENABLE",
         {"keys save en: True\nencrypt keys en: True\nencrypt keys aeskey path: .\\secure\\rk.bin\n\n",
          "DIS_USB_OTG_DOWNLOAD_MODE: False\n\nDIS_DIRECT_BOOT: False\n"},
         {{"SOFT_DIS_JTAG", 7}}},
        {"ZAN50R1",
         "[FLASH ENCRYPTION]\nflash_encryption_en = True\n",
         1,
         "ZAN50R1 SECURITY FEATURES ENABLE",
         {"flash encrypt key block index: 0\n\n", "HARD_DIS_JTAG: False\nDIS_DIRECT_BOOT: False\n"},
         {}},
        {"ZAN50R4",
         "[SECURE BOOT]\nsecure_boot_en = True\n",
         1,
         "ZAN50R4 SECURITY FEATURES ENABLE",
         {"DIS_USB_JTAG: False\nSOFT_DIS_JTAG: 7\n"},
         {{"SOFT_DIS_JTAG", 7}}},
        // Only port 1 warns; nothing switched on, nothing to warn about; V1 provisions nothing.
        {"ZAN50R2", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n", 2, "", {}, {{"SOFT_DIS_JTAG", 7}}},
        {"ZAN50R51", "", 1, "", {}, {{"SOFT_DIS_JTAG", 7}}},
        {"ZAN50V1", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n", 1, "", {}, {}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.model + " #" + std::to_string(n));
        // ZAN50R2 comes up in two rows, so settings left from an earlier row must not reach a
        // later one. The folder goes before the new file is written and the engine made.
        fs::remove_all("configure");
        write_conf(folder_of(c.model), "security.conf", c.security_conf);
        auto engine = make_downloader(c.model, "spi", c.num);
        // Stays empty unless the presenter is called, which is how a row without a warning proves
        // that nothing was shown.
        std::optional<SecureWarning> shown;
        engine->set_warning_presenter([&](const SecureWarning& w) { shown = w; });
        // The return value has to agree with the presenter: true when a warning was shown, false
        // when there was none.
        EXPECT_EQ(engine->zan_disp_secure_warning(), !c.title.empty());
        // Checked ahead of the `continue`, so it also covers port 2, which burns the same table as
        // port 1 but does not warn.
        EXPECT_EQ(family(*engine).security().burn_value_dict, c.burn);
        if (c.title.empty()) {
            EXPECT_FALSE(shown);
            continue;
        }
        // Must stop the test when empty, because the next lines read through the optional.
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->title, c.title);
        EXPECT_TRUE(shown->text.starts_with("Some of secure boot and flash encryption function are enabled, efuse "
                                            "will be burned, Please make sure this is what you want!!!\n"));
        // Some fragments span several lines, which also pins the order and the blank lines between
        // those entries.
        for (const auto& line : c.lines) EXPECT_TRUE(contains(shown->text, line)) << line << "\n---\n" << shown->text;
    }
}

TEST_F(SecureFamily, Zan50WarningIsTheWholeText) {
    // Sets only some of the keys, so the text below also pins the defaults of the rest: flash
    // encryption False, the digest path, and False for the two download switches left out.
    write_conf("zan50", "security.conf",
               "[SECURE BOOT]\nsecure_boot_en = True\nsecure_boot_version = 2\n"
               "[FLASH ENCRYPTION]\nreserved_burn_times = 2\n"
               "[ZAN50 EFUSE BIT CONFIG]\njtag_disable = True\ndl_cache_disable = True\n");
    auto engine = make_downloader("ZAN50", "spi", 1);
    // Asks for the warning itself, without a presenter or a job.
    const auto w = engine->secure_warning();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "ZAN50 SECURITY FEATURES ENABLE");
    // Compared as a whole, so a line that is added, dropped, moved or worded differently fails
    // here; the other models are checked only by fragments.
    EXPECT_EQ(w->text, "Some of secure boot and flash encryption function are enabled, efuse will be burned, Please "
                       "make sure this is what you want!!!\n"
                       "\nsecure boot en: True\nsecure boot version: 2\nflash encryption en: False\n"
                       "public key digest path: ./secure/public_key_digest.bin\nreserved burn times: 2\n\n"
                       "disable dl decrypt: False\ndisable dl encrypt: False\ndisable dl cache: True\n"
                       "disable JTAG: True\n\n");
    // The configuration keys and the eFuse fields have different names: jtag_disable becomes
    // JTAG_DISABLE and dl_cache_disable becomes DISABLE_DL_CACHE, each with the value 1. Switches
    // that are off are not in the table.
    const zanefuse::FieldValues burn{{"JTAG_DISABLE", 1}, {"DISABLE_DL_CACHE", 1}};
    EXPECT_EQ(family(*engine).security().burn_value_dict, burn);
}

// ---- chip hooks ------------------------------------------------------------------------------

TEST_F(SecureFamily, MacComesFromTheEfusesWithItsCrc) {
    // An empty `sta` means the row makes no claim about the addresses; an empty `etnet` beside a
    // filled `sta` means the model must report none.
    struct Case {
        std::string model;
        std::vector<std::string> chip_args;
        bool crc_check;
        DlState state;
        std::optional<std::string> sta, ap, bt, etnet;
        std::vector<std::string> logged, not_logged;
    };
    // The other addresses come from the last byte alone, which wraps without a carry. From
    // 02:5A:4E:10:20:FF the AP address is FF + 1 = 00, BT is 01 and ETNET 02, while the byte
    // before stays 20. The same bad CRC appears with the check on and off: on, the job ends in an
    // eFuse error; off, it finishes and logs no CRC. ZAN50R2 finishes with the check on but logs
    // none either.
    const std::vector<Case> cases{
        {"ZAN50",
         {"--mac", "02:5A:4E:10:20:FF"},
         true,
         ZAN_DL_FINISH,
         "025A4E1020FF",
         "025A4E102000",
         "025A4E102001",
         "025A4E102002",
         {"MAC: [2, 90, 78, 16, 32, 255]\n", "ZAN50 MAC CRC OK\n", "crc_cal: "},
         {}},
        {"ZAN50",
         {"--bad-mac-crc"},
         true,
         ZAN_DL_EFUSE_ERROR,
         {},
         {},
         {},
         {},
         {"ZAN50 MAC CRC FAIL\n"},
         {"ZAN50 MAC CRC OK"}},
        {"ZAN50", {"--bad-mac-crc"}, false, ZAN_DL_FINISH, {}, {}, {}, {}, {"MAC: ["}, {"crc_cal", "CRC FAIL"}},
        {"ZAN50R2",
         {"--mac", "02:5A:4E:10:20:FF"},
         true,
         ZAN_DL_FINISH,
         "025A4E1020FF",
         "025A4E102000",
         "025A4E102001",
         std::nullopt,
         {},
         {"MAC: [", "crc_cal"}},
    };
    const std::string app = write_image("app.bin", 6000, 4);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.model + " #" + std::to_string(n));
        // ZAN50 runs in three rows with different check settings, so each row begins without the
        // previous configuration.
        fs::remove_all("configure");
        write_conf(folder_of(c.model), "spi_download.conf",
                   std::string("[EFUSE CHECK]\nefuse_check_enable = ") + (c.crc_check ? "1" : "0") + "\n");
        // A state folder per row ("mac0", "mac1" and so on) keeps the eFuses of one chip from
        // carrying over to the next.
        auto vchip = chip(c.model, "mac" + std::to_string(n), c.chip_args);
        auto engine = make_downloader(c.model, "spi", 1);
        auto sink = std::make_shared<RecordingSink>();
        engine->set_message_sink(sink);
        // True here even for the row that ends in an eFuse error: run_job's result does not give
        // the outcome of the job, state() does.
        ASSERT_TRUE(run_job(*engine, vchip->port(), {{app, kAppOffset}}, JobOptions{}));
        const std::string log = engine->log_history();
        EXPECT_EQ(engine->state(), c.state) << log;
        const ChipIdentity id = engine->identity();
        if (c.sta) {
            // ZAN_MAC_STA is compared as an optional, ZAN_MAC as a plain string; both must name
            // the same station address.
            EXPECT_EQ(id.ZAN_MAC_STA, c.sta);
            EXPECT_EQ(id.ZAN_MAC, *c.sta);
            EXPECT_EQ(id.ZAN_MAC_AP, c.ap);
            EXPECT_EQ(id.ZAN_MAC_BT, c.bt);
            EXPECT_EQ(id.ZAN_MAC_ETNET, c.etnet);
        }
        if (c.state == ZAN_DL_EFUSE_ERROR) {
            // One failure gives one message box. The check is an ASSERT because the next line
            // reads the first request.
            ASSERT_EQ(sink->requests().size(), 1u);
            EXPECT_TRUE(sink->requests()[0].text.starts_with("5-chip efuse check fail")) << sink->requests()[0].text;
        }
        for (const auto& s : c.logged) EXPECT_TRUE(contains(log, s)) << s << "\n" << log;
        for (const auto& s : c.not_logged) EXPECT_FALSE(contains(log, s)) << s << "\n" << log;
    }
}

TEST_F(SecureFamily, FortyMegahertzCrystalStillReachesTheChosenBaud) {
    // Without the stub the ROM itself changes its rate; the chip, not the
    // host, knows its crystal.
    write_conf("zan50r2", "spi_download.conf", "[ZANTOOL_PARAM]\nno_stub = True\n");
    // The crystal is given to the chip only. The engine has to find it out by itself, and the
    // identity check below expects 40 MHz.
    auto vchip = chip("ZAN50R2", "xtal", {"--crystal", "40"});
    const std::string app = write_image("app.bin", 20000, 5, false, true);
    auto engine = make_downloader("ZAN50R2", "spi", 1);
    JobOptions o;
    // The rate the engine has to change to before it sends the image, which is where a wrong idea
    // of the crystal would do harm.
    o.baud = 921600;
    ASSERT_TRUE(run_job(*engine, vchip->port(), {{app, kAppOffset}}, o));
    EXPECT_EQ(engine->state(), ZAN_DL_FINISH) << engine->log_history();
    EXPECT_EQ(engine->identity().crystal_freq, 40e6);
    // Reads back the whole image: a finished state alone would not show that the bytes arrived
    // unharmed at the new rate.
    EXPECT_EQ(flash_bytes("xtal", kAppOffset, 20000), quorben::test::read_file(app));
}

TEST_F(SecureFamily, FlashSupplyVoltageIsBurntBeforeTheDownload) {
    write_conf("zan50m1", "utility.conf", "[ZAN50_EFUSE_CONFIG]\nconfig_voltage = 1.8v\n");
    // Started over RFC 2217 because the engine resets the chip again after burning the voltage
    // fuses and has to get back into download mode; this needs working reset lines.
    auto vchip = chip("ZAN50M1", "vdd", {}, true);
    const std::string app = write_image("app.bin", 5000, 6);
    auto engine = make_downloader("ZAN50M1", "spi", 1);
    ASSERT_TRUE(run_job(*engine, vchip->port(), {{app, kAppOffset}}, JobOptions{}));
    const std::string log = engine->log_history();
    EXPECT_EQ(engine->state(), ZAN_DL_FINISH) << log;
    EXPECT_TRUE(contains(log, "update ZAN50M1 flash voltage :1.8v\r\n")) << log;
    // This line goes to the console, not to the engine's log, so it is looked for in the captured
    // text.
    EXPECT_TRUE(contains(console(), "REST again as burn flash vddspi efuse\n")) << console();
    const auto fields = efuse_fields("vdd");
    // For 1.8v FORCE is burnt to 1 and TIEH stays 0. An unburnt bit reads 0 as well, so FORCE is
    // the field that proves a burn took place.
    EXPECT_EQ(fields.at("VDD_SPI_FORCE").get<int>(), 1);
    EXPECT_EQ(fields.at("VDD_SPI_TIEH").get<int>(), 0);
}

TEST_F(SecureFamily, EraseAttachesTheConfiguredPinsAndRunsAtTheRomRate) {
    // The pins are given in the order CLK, Q, D, HD, CS, as the console line checked below spells
    // out: 6, 17, 8, 11, 16.
    write_conf("zan50m2", "spi_download.conf", "[ZANTOOL_PARAM]\nspi_connect = 6,17,8,11,16\n");
    // Fills 4 MiB with 0x5A before the chip starts. Without old data the 0xFF check at the end
    // would pass on a flash that was blank from the beginning.
    quorben::test::write_file(dir_.path() / "erase" / "flash.bin", Bytes(0x400000, 0x5A));
    auto vchip = chip("ZAN50M2", "erase");
    auto engine = make_downloader("ZAN50M2", "spi", 1);
    JobOptions o;
    o.erase = true;
    o.baud = 921600;
    // An erase job needs no images, so the list is empty.
    ASSERT_TRUE(run_job(*engine, vchip->port(), {}, o));
    EXPECT_EQ(engine->state(), ZAN_DL_FINISH) << engine->log_history();
    EXPECT_TRUE(contains(console(), "Configuring SPI flash mode (CLK:6, Q:17, D:8, HD:11, CS:16)...\n")) << console();
    // Samples the first 0x20000 bytes (128 KiB), not the whole 4 MiB.
    const Bytes after = flash_bytes("erase", 0, 0x20000);
    EXPECT_TRUE(std::ranges::all_of(after, [](std::uint8_t b) { return b == 0xFF; }));
}

// ---- flash encryption ------------------------------------------------------------------------

// The flash-encryption key file of the chip an engine last met, named by its MAC.
std::string key_file_of(const Downloader& engine) {
    // The name depends on the MAC the engine read from the chip, so ask for it only after run_job.
    // The path is relative to the working directory.
    return "secure/flash_encrypt_key_" + engine.identity().ZAN_MAC_STA.value_or("") + ".bin";
}

TEST_F(SecureFamily, FirstProvisioningWritesHostEncryptedImagesThenTheChipEncryptsWithItsKey) {
    fs::create_directory("secure");
    write_conf("zan50r2", "security.conf", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n");
    // Asks for compression although encryption is on, to show that the engine drops it with a
    // warning rather than refusing the job.
    write_conf("zan50r2", "spi_download.conf", "[ZANTOOL_PARAM]\ncompress = True\nverify = True\n");
    auto vchip = chip("ZAN50R2", "fe");
    const std::string app = write_image("app.bin", 9000, 7, false, true);

    auto first = make_downloader("ZAN50R2", "spi", 1);
    ASSERT_TRUE(run_job(*first, vchip->port(), {{app, kAppOffset}}, JobOptions{}));
    const std::string log = first->log_history();
    ASSERT_EQ(first->state(), ZAN_DL_FINISH) << log << console();

    // Passed and verified: the key is in the chip alone.
    EXPECT_FALSE(fs::exists(key_file_of(*first))) << "the key file of a chip that passed is left";
    EXPECT_TRUE(contains(log, "wiped and removed: the chip holds its key")) << log;
    // The key is in key slot 1: the chip's file calls it BLOCK5, the report BLOCK_KEY1, and its
    // purpose is in KEY_PURPOSE_1.
    const Bytes key = key_in_block("fe", "BLOCK5", 32);
    // key_in_block gives an empty key when the block is too short; the test stops here rather than
    // decrypting with it.
    ASSERT_EQ(key.size(), 32u);
    // The flash holds the host's cipher text, which the chip's key opens.
    const Bytes image = quorben::test::read_file(app);
    // Reads beyond the 9000 bytes of the image up to the end of the last unit, since a cut-off
    // unit could not be decrypted.
    const Bytes stored = flash_bytes("fe", kAppOffset, whole_units(image.size()));
    EXPECT_NE(Bytes(stored.begin(), stored.begin() + image.size()), image);
    EXPECT_EQ(opened(key, kAppOffset, stored, image.size()), image);
    EXPECT_TRUE(fs::exists(dir_.path() / "app-encrypt.bin"));
    // Compression off with its two warnings; the cipher text is read back and verified.
    EXPECT_TRUE(contains(console(), "WARNING: - compress and encrypt options are mutually exclusive \n"));
    EXPECT_TRUE(contains(console(), "Will flash uncompressed\n"));
    // The setting itself must be switched off as well, not just the warnings printed.
    EXPECT_FALSE(first->param().compress);
    EXPECT_TRUE(contains(log, "Hash of data verified.")) << log;
    ASSERT_TRUE(first->last_provision());
    EXPECT_TRUE(first->last_provision()->write_verified);
    // The order matters as much as the steps. The checks and the plan come before any burn, the
    // disable fields are burnt only after the images are written, and the key files go last, so
    // the host keeps the key until everything before it has succeeded.
    const std::vector<std::string> every_step{"open the eFuse commands",
                                              "refuse an already secured chip",
                                              "update the flash size",
                                              "read the chip's key state",
                                              "plan the provisioning and keep its key files",
                                              "open the images",
                                              "burn the enable fields",
                                              "burn the keys",
                                              "write the images",
                                              "burn the disable fields",
                                              "check the boot log",
                                              "drop the chip's key files"};
    EXPECT_EQ(first->last_provision()->steps_done, every_step);
    EXPECT_TRUE(contains(log, "steps done: open the eFuse commands, refuse an already secured chip, ")) << log;

    // Reads the chip's own fuses; the report is checked further down against the same values, so
    // chip and report have to agree.
    const auto fields = efuse_fields("fe");
    EXPECT_EQ(fields.at("SPI_BOOT_CRYPT_CNT").get<int>(), 7);
    EXPECT_EQ(fields.at("SOFT_DIS_JTAG").get<int>(), 7);
    EXPECT_EQ(fields.at("KEY_PURPOSE_1").get<int>(), 4); // XTS_AES_128_KEY

    const auto report = first->last_provision();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->flash_encryption);
    // Lists the fields but not KEY_PURPOSE_1: the purpose is reported with its key in `keys`.
    const decltype(report->fuses_burnt) burnt{{"SPI_BOOT_CRYPT_CNT", 7}, {"SOFT_DIS_JTAG", 7}};
    EXPECT_EQ(report->fuses_burnt, burnt);
    ASSERT_EQ(report->keys.size(), 1u);
    EXPECT_EQ(report->keys[0].block, "BLOCK_KEY1");
    EXPECT_EQ(report->keys[0].purpose, "XTS_AES_128_KEY");
    // The report identifies the key by a hash taken over the bytes in key order, not in the
    // reversed order of the eFuse block.
    EXPECT_EQ(report->keys[0].sha256_hex, sha256_hex(key));
    // The text search is case-sensitive, so both spellings are tried in both places the engine
    // writes to.
    for (const auto hexcase : {zantool::HexCase::Lower, zantool::HexCase::Upper}) {
        const std::string key_hex = zantool::to_hex(key, {}, hexcase);
        EXPECT_FALSE(contains(log, key_hex));
        EXPECT_FALSE(contains(console(), key_hex));
    }

    // The next download of this chip is allowed only by force; the chip then
    // encrypts each padded block with the key it holds, and no key is made.
    write_conf("zan50r2", "security.conf",
               "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[SECURE OTHER CONFIG]\nflash_force_write_enable = "
               "True\n");
    // A new file name, because app-encrypt.bin from the first job is still there; the absence of
    // app2-encrypt.bin then shows that the host did no encryption this time.
    const std::string app2 = write_image("app2.bin", 5000, 8, false, true);
    // A new engine against the same running chip: its log and report cover this job alone, while
    // the fuses burnt by the first one stay.
    auto second = make_downloader("ZAN50R2", "spi", 1);
    ASSERT_TRUE(run_job(*second, vchip->port(), {{app2, kAppOffset}}, JobOptions{}));
    ASSERT_EQ(second->state(), ZAN_DL_FINISH) << second->log_history() << console();
    EXPECT_FALSE(fs::exists(key_file_of(*second)));
    // Its key file went when it passed: the host cannot know what its flash holds, and says so.
    EXPECT_TRUE(contains(second->log_history(), "The write was not verified")) << second->log_history();
    EXPECT_FALSE(fs::exists(dir_.path() / "app2-encrypt.bin"));
    const Bytes image2 = quorben::test::read_file(app2);
    // Opens with the key taken from the chip after the first job, which proves that no new key
    // replaced it.
    EXPECT_EQ(opened(key, kAppOffset, flash_bytes("fe", kAppOffset, whole_units(image2.size())), image2.size()),
              image2);
    ASSERT_TRUE(second->last_provision());
    EXPECT_TRUE(second->last_provision()->keys.empty());
    EXPECT_FALSE(second->last_provision()->write_verified);
}

TEST_F(SecureFamily, FirstProvisioningFollowsEachKeyScheme) {
    // The two schemes differ in key size, unit size, fuses, block and record format, so each row
    // spells out all of these.
    struct Case {
        std::string model;
        std::size_t key_size;
        int xts;
        decltype(ProvisionReport::fuses_burnt) burnt;
        std::string block, purpose;
        std::string key_block;   // where the chip keeps it
        std::string record_tail; // after the key field: ZAN50 records an (empty) secure-boot field
    };
    // In ZAN50's row the values are fields with every bit set: 0x7F is seven ones and 15 is four.
    // ZAN50R1 keeps a 16-byte key in BLOCK3, which the report calls BLOCK_KEY0.
    const std::vector<Case> cases{
        {"ZAN50",
         32,
         0,
         {{"FLASH_CRYPT_CNT", 0x7F}, {"FLASH_CRYPT_CONFIG", 15}},
         "flash_encryption",
         "flash_encryption",
         "BLOCK1",
         ","},
        {"ZAN50R1",
         16,
         1,
         {{"SPI_BOOT_CRYPT_CNT", 7}},
         "BLOCK_KEY0",
         "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS",
         "BLOCK3",
         ""},
    };
    fs::create_directory("secure");
    const std::string app = write_image("app.bin", 7000, 10, false, true);
    const Bytes image = quorben::test::read_file(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        write_conf(folder_of(c.model), "security.conf",
                   "[FLASH ENCRYPTION]\nflash_encryption_en = True\n"
                   "[FLASH ENCRYPTION KEYS LOCAL SAVE]\nkeys_save_enable = True\n");
        // The record must start empty for each model, because only its first line is read below.
        fs::remove("secure/encrypt_keys.csv");
        const std::string state = "scheme-" + c.model;
        auto vchip = chip(c.model, state);
        auto engine = make_downloader(c.model, "spi", 1);
        ASSERT_TRUE(run_job(*engine, vchip->port(), {{app, kAppOffset}}, JobOptions{}));
        ASSERT_EQ(engine->state(), ZAN_DL_FINISH) << engine->log_history() << console();
        EXPECT_FALSE(fs::exists(key_file_of(*engine))) << "the key file of a chip that passed is left";
        // For ZAN50R1 this takes only the first 16 bytes of the block, the part that holds the
        // key.
        const Bytes key = key_in_block(state, c.key_block, c.key_size);
        EXPECT_EQ(key.size(), c.key_size);
        // Taken from the row's scheme; whole_units() is tied to scheme 1 and does not fit ZAN50,
        // which uses 0.
        const std::size_t unit = zansecure::flash_unit_size(c.xts);
        Bytes plain = zansecure::decrypt_flash(key, kAppOffset, c.xts,
                                               flash_bytes(state, kAppOffset, (image.size() + unit - 1) / unit * unit));
        // Drops the padding of the last unit before comparing.
        plain.resize(image.size());
        EXPECT_EQ(plain, image);
        const auto report = engine->last_provision();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->fuses_burnt, c.burnt);
        ASSERT_EQ(report->keys.size(), 1u);
        EXPECT_EQ(report->keys[0].block, c.block);
        EXPECT_EQ(report->keys[0].purpose, c.purpose);
        // The record holds the MAC and the key that was burnt.
        EXPECT_EQ(report->record_files.size(), 1u);
        std::ifstream in("secure/encrypt_keys.csv");
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        // The line is the MAC, a comma and the key in upper-case hex. ZAN50 adds one more comma
        // for its empty secure-boot field, ZAN50R1 ends with the key.
        EXPECT_EQ(line, *engine->identity().ZAN_MAC_STA + "," + zantool::to_hex(key, {}, zantool::HexCase::Upper) +
                            c.record_tail);
    }
}

TEST_F(SecureFamily, ChipLeftAfterTheEnableBurnsIsRefusedUnlessForced) {
    fs::create_directory("secure");
    // Secure boot without its public-key digest file is refused before the
    // first burn: the chip stays as it was.
    write_conf("zan50r2", "security.conf",
               "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[SECURE BOOT]\nsecure_boot_en = True\n"
               "public_key_digest_path = .\\secure\\absent_digest.bin\n");
    auto vchip = chip("ZAN50R2", "half");
    const std::string app = write_image("app.bin", 5000, 9);
    const DownloadList list{{app, kAppOffset}};

    auto failed = make_downloader("ZAN50R2", "spi", 1);
    auto sink = std::make_shared<RecordingSink>();
    failed->set_message_sink(sink);
    // A snapshot from before the job; comparing all fields with it later shows that the refusal
    // burnt nothing.
    const nlohmann::json fresh = efuse_fields("half");
    ASSERT_TRUE(run_job(*failed, vchip->port(), list, JobOptions{}));
    EXPECT_EQ(failed->state(), ZAN_DL_DOWNLOAD_ERROR);
    ASSERT_EQ(sink->requests().size(), 1u);
    EXPECT_TRUE(sink->requests()[0].text.starts_with("12-burn secure key fail")) << sink->requests()[0].text;
    EXPECT_TRUE(contains(console(), "public key digest path invalid!!,please check security.conf file\n"));
    EXPECT_TRUE(contains(failed->log_history(), "absent_digest.bin")) << failed->log_history();
    ASSERT_TRUE(failed->last_provision());
    // The report says how far it got: up to the plan, which refused.
    const std::vector<std::string> before_the_plan{"open the eFuse commands", "refuse an already secured chip",
                                                   "update the flash size", "read the chip's key state"};
    // The steps end just before "plan the provisioning and keep its key files", the step that
    // looks at the digest file and refuses. Compare the full list in the first-provisioning test.
    EXPECT_EQ(failed->last_provision()->steps_done, before_the_plan);
    EXPECT_TRUE(failed->last_provision()->fuses_burnt.empty());
    EXPECT_TRUE(failed->last_provision()->keys.empty());
    EXPECT_EQ(efuse_fields("half"), fresh);
    // The engine goes first, then the chip process, so that nothing is using the port or the state
    // folder while the eFuse file is edited.
    failed.reset();

    // A chip left by a download lost after its enable burns.
    vchip.reset();
    {
        std::ifstream in(dir_.path() / "half" / "efuse.json");
        nlohmann::json j = nlohmann::json::parse(in);
        // Sets the enable fields only and leaves the key blocks alone, which is how a download
        // lost between the enable burns and the key burn leaves the chip.
        j["fields"]["SPI_BOOT_CRYPT_CNT"] = 7;
        j["fields"]["SECURE_BOOT_EN"] = 1;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the chip is started on it.
        std::ofstream(dir_.path() / "half" / "efuse.json") << j.dump();
    }
    // The same state name brings the chip back with the edited fuses.
    vchip = chip("ZAN50R2", "half");

    struct Next {
        bool force;
        DlState state;
    };
    // The refused job comes first, while the chip is still as the edit left it; the forced one
    // then writes to that same chip.
    for (const Next& next : {Next{false, ZAN_DL_DOWNLOAD_ERROR}, Next{true, ZAN_DL_FINISH}}) {
        SCOPED_TRACE(next.force ? "forced" : "not forced");
        // Secure boot is no longer asked for, so the absent digest file cannot cause the refusal;
        // only the force switch differs between the two rounds.
        write_conf("zan50r2", "security.conf",
                   std::string("[FLASH ENCRYPTION]\nflash_encryption_en = True\n[SECURE OTHER CONFIG]\n"
                               "flash_force_write_enable = ") +
                       (next.force ? "True" : "False") + "\n");
        auto engine = make_downloader("ZAN50R2", "spi", 1);
        ASSERT_TRUE(run_job(*engine, vchip->port(), list, JobOptions{}));
        const std::string log = engine->log_history();
        EXPECT_EQ(engine->state(), next.state) << log;
        // The refusal has to be in the log exactly when force is off.
        EXPECT_EQ(contains(log, "Already flash encryption,NOT allow download again!!!"), !next.force) << log;
        // Forced, a newer model is written through its ROM, without the stub.
        EXPECT_EQ(engine->param().no_stub, next.force);
    }
}

TEST_F(SecureFamily, ModelWithoutProvisioningRefusesSecuritySettingsInsteadOfPassingPlain) {
    // The settings table has nothing to burn for this model, so without a refusal the job could
    // finish with a plain image although encryption was asked for.
    write_conf("zan50v1", "security.conf", "[FLASH ENCRYPTION]\nflash_encryption_en = True\n");
    auto vchip = chip("ZAN50V1", "v1");
    const std::string app = write_image("app.bin", 5000, 11);
    auto engine = make_downloader("ZAN50V1", "spi", 1);
    auto sink = std::make_shared<RecordingSink>();
    engine->set_message_sink(sink);
    ASSERT_TRUE(run_job(*engine, vchip->port(), {{app, kAppOffset}}, JobOptions{}));
    EXPECT_EQ(engine->state(), ZAN_DL_DOWNLOAD_ERROR) << engine->log_history();
    ASSERT_EQ(sink->requests().size(), 1u);
    EXPECT_TRUE(sink->requests()[0].text.starts_with("8-download data fail")) << sink->requests()[0].text;
    // The log has to tell the user which two switches to turn off.
    EXPECT_TRUE(contains(engine->log_history(), "switch secure_boot_en and flash_encryption_en off"));
    // No report at all, unlike a refusal at the plan, which leaves one with the steps done so far.
    EXPECT_FALSE(engine->last_provision());
}

// ---- the family's write lines ------------------------------------------------------------

struct WriteLogCase {
    std::string name;
    std::string param; // the ZANTOOL_PARAM section
    std::uint32_t offset;
    // Sectors are 0x1000 bytes, so an image at 0x10400 written without the stub begins at 0x10000,
    // and 0x400 bytes of lead-in go with it.
    std::uint32_t sent_from; // where the write begins: the sector start without the stub
    // Selects the wording the log lines must have; it has to match the compress setting in
    // `param`.
    bool compressed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const WriteLogCase& c, std::ostream* os) { *os << c.name; }

class FamilyWriteLog : public SecureFamily, public ::testing::WithParamInterface<WriteLogCase> {};

TEST_P(FamilyWriteLog, EachImageIsLoggedWithItsByteCountAndPlace) {
    const WriteLogCase& c = GetParam();
    write_conf("zan50r2", "spi_download.conf", "[ZANTOOL_PARAM]\n" + c.param);
    // Old bytes around the image: the sector in front of an unaligned image ends up erased.
    quorben::test::write_file(dir_.path() / "wl" / "flash.bin", Bytes(0x40000, 0x5A));
    auto vchip = chip("ZAN50R2", "wl");
    const std::size_t size = 9000;
    const std::string app = write_image("app.bin", size, 12, false, true);
    auto engine = make_downloader("ZAN50R2", "spi", 1);
    ASSERT_TRUE(run_job(*engine, vchip->port(), {{app, c.offset}}, JobOptions{}));
    const std::string log = engine->log_history();
    ASSERT_EQ(engine->state(), ZAN_DL_FINISH) << log;
    EXPECT_EQ(flash_bytes("wl", c.offset, size), quorben::test::read_file(app));
    // For the aligned cases this range is empty and the check passes trivially; for 0x10400 it
    // covers 1024 bytes that held 0x5A before and must now read 0xFF.
    const Bytes before = flash_bytes("wl", c.sent_from, c.offset - c.sent_from);
    EXPECT_TRUE(std::ranges::all_of(before, [](std::uint8_t b) { return b == 0xFF; }));

    // One line per piece written (the first sector of the lowest image goes
    // last, on a line of its own); together they count the image and its lead-in.
    const std::regex wrote(c.compressed ? R"(\rWrote (\d+) bytes \(\d+ compressed\) at 0x([0-9a-f]{8}) in \d+\.\d )"
                                          R"(seconds( \(effective \d+\.\d kbit/s\))?\.\.\.\r\n)"
                                        : R"(\rWrote (\d+) bytes at 0x([0-9a-f]{8}) in \d+\.\d seconds( \(\d+\.\d )"
                                          R"(kbit/s\))?\.\.\.\r\n)");
    std::size_t lines = 0;
    std::uint64_t counted = 0;
    // Starts at the largest value so that the first line sets it; with no line at all it stays
    // there and the comparison with sent_from fails.
    std::uint32_t lowest = UINT32_MAX;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), wrote); it != std::sregex_iterator(); ++it) {
        ++lines;
        counted += std::stoull((*it)[1].str());
        lowest = std::min(lowest, static_cast<std::uint32_t>(std::stoul((*it)[2].str(), nullptr, 16)));
    }
    // Counts every "Wrote " whatever follows it, so a line in a wrong format shows up as a
    // difference from the number the pattern matched.
    std::size_t any = 0;
    for (auto at = log.find("Wrote "); at != std::string::npos; at = log.find("Wrote ", at + 1)) ++any;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_EQ(lines, any) << log;
    // Aligned images count 9000 bytes; those at 0x10400 count 9000 + 1024 = 10024, as the lead-in
    // is sent too.
    EXPECT_EQ(counted, size + (c.offset - c.sent_from)) << log;
    EXPECT_EQ(lowest, c.sent_from) << log;
    EXPECT_FALSE(contains(log, "Wrote bytes at")) << log;
    // Both sides are booleans: the erase line must appear without the stub and must be absent with
    // it.
    EXPECT_EQ(contains(log, "Erasing flash..."), contains(c.param, "no_stub = True")) << log;
}

// Covers stub and ROM, each plain and compressed. The last argument turns the case name into the
// test's name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SecureFamily, FamilyWriteLog,
    ::testing::Values(WriteLogCase{"CompressedThroughTheStub", "compress = True\n", 0x10000, 0x10000, true},
                      WriteLogCase{"PlainThroughTheStub", "compress = False\n", 0x10000, 0x10000, false},
                      WriteLogCase{"PlainFromTheRomOffTheSectorGrid", "compress = False\nno_stub = True\n", 0x10400,
                                   0x10000, false},
                      WriteLogCase{"CompressedFromTheRomOffTheSectorGrid", "compress = True\nno_stub = True\n", 0x10400,
                                   0x10000, true}),
    [](const ::testing::TestParamInfo<WriteLogCase>& row) { return row.param.name; });

} // namespace
} // namespace quorben::engine::testing
