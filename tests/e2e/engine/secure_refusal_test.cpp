// Second-generation chips whose flash encryption or secure boot is already on:
// what a download and an erase may still do to them, and a chip in secure
// download mode, which is written over the ROM link alone. Each chip is a
// quorben-vchip process whose fuses are burnt through the eFuse library and
// which is then power-cycled, so that its ROM starts with them in force.
#include "e2e_fixture.h"
#include "engine/downloader_factory.h"
#include "link/efuse/efuse_commands.h"
#include "link/loader.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace quorben::engine::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The test compares this with the whole text of the message box, so the carriage returns and the
// odd spacing are part of the expectation. The erase text differs from it in a single word, which
// is how a box raised by the wrong kind of job is noticed.
constexpr std::string_view kDownloadBox =
    "14-already flash encrypt or secure boot\r\r Tips:\r Please confirm whether the "
    "device to be download has enabled flash encryption or secure boot";
constexpr std::string_view kEraseBox = "14-already flash encrypt or secure boot\r\r Tips:\r Please confirm whether the "
                                       "device to be erase has enabled flash encryption or secure boot";
// The two refusal reasons are searched for inside the log history, so other log text may stand
// around them. A case names one of them as its expected refusal.
constexpr std::string_view kEncrypted = "Already flash encryption,NOT allow download again!!!";
constexpr std::string_view kSecureBoot = "Already secure boot, NOT Allow download bootloader again!!!";

// The application lies well above any boot loader used here: 3000 bytes at 0x2000, the highest
// boot loader offset, end at 0x2BB8. The two images of a job therefore never overlap and can be
// compared one by one.
constexpr std::uint32_t kAppOffset = 0x10000;
// The pattern fills this size, 4 MiB, and the same size is read back, so a stray write anywhere in
// the flash shows up in the comparison.
constexpr std::uint32_t kFlashBytes = 0x400000;

// The order inside the helper matters: burn the fuses, switch the chip off, replace its flash
// file, switch it on. The returned chip is owned by the caller and has to stay alive while a job
// runs.
class SecureRefusal : public EngineE2E {
protected:
    // A chip with `fuses` burnt and a recognisable pattern in its whole flash,
    // started afresh so that its ROM reads the fuses at reset.
    std::unique_ptr<quorben::test::VirtualChip> secured_chip(const std::string& model, const std::string& state,
                                                             const zanefuse::FieldValues& fuses) {
        auto chip = std::make_unique<quorben::test::VirtualChip>(
            model, quorben::test::ChipOptions{.state = dir_.path() / state});
        {
            // The inner block ends the loader's life before the chip loses power, so no open port
            // outlives the process it talks to.
            auto loader = zantool::loader_class_for(model)(chip->port(), 115200);
            loader->connect("no_reset", 4);
            zanefuse::efuse_interface::init_commands(*loader)->burn_efuse(fuses);
            loader->close_port();
        }
        // The flash file is replaced only while the chip is down. EXPECT is used because an ASSERT
        // cannot return from a function that yields a value.
        EXPECT_EQ(chip->power_off(), 0);
        Bytes pattern(kFlashBytes);
        // The second term makes neighbouring 4096-byte sectors differ. At i = 4096 the product
        // 28672 is 0 modulo 256 and the sum gives 1, while at i = 0 it gives 0. With the product
        // alone the bytes would repeat every 256, and data landing in the wrong sector could go
        // unnoticed.
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        quorben::test::write_file(chip->state() / "flash.bin", pattern);
        chip->power_on();
        return chip;
    }

    Bytes whole_flash(const std::string& state) { return flash_bytes(state, 0, kFlashBytes); }
};

enum class Job { Download, Erase };
enum class Images { None, AppOnly, WithBootLoader };

// One job on one chip. The fuse names depend on the model, and the boot loader offset is read only
// when the images include a boot loader.
struct Case {
    std::string label;
    std::string model;
    zanefuse::FieldValues fuses;
    bool force_write;
    Job job;
    Images images;
    std::string_view refusal; // empty: the job passes
    std::uint32_t boot_loader_at = 0;
    // Selects the weaker check after a passing download: the stored bytes must differ from the old
    // ones instead of matching the image.
    bool stores_encrypted = false; // the chip encrypts what it is sent
};

TEST_F(SecureRefusal, AlreadySecuredChipsAreRefusedBeforeAnythingIsWrittenOrErased) {
    // In the counter rows the value is a bit mask: 1, 7 and 0x7F have one, three and seven bits
    // set, so encryption is on, while 3 has two and it is off. Force lets a download through but
    // not an erase. For secure boot the offset decides too: on ZAN50R4 an image at 0x2000 is
    // refused and one at 0x1000 is written.
    const std::vector<Case> cases{
        // Flash encryption: an odd count of burnt counter bits means on.
        {"encrypted, download",
         "ZAN50R2",
         {{"SPI_BOOT_CRYPT_CNT", 1}},
         false,
         Job::Download,
         Images::AppOnly,
         kEncrypted},
        {"encrypted ZAN50, erase", "ZAN50", {{"FLASH_CRYPT_CNT", 0x7F}}, false, Job::Erase, Images::None, kEncrypted},
        {"encrypted, forced download",
         "ZAN50L1",
         {{"SPI_BOOT_CRYPT_CNT", 7}},
         true,
         Job::Download,
         Images::AppOnly,
         {},
         0,
         true},
        {"encrypted, forced erase", "ZAN50M2", {{"SPI_BOOT_CRYPT_CNT", 1}}, true, Job::Erase, Images::None, kEncrypted},
        {"encryption switched off again, download",
         "ZAN50R5",
         {{"SPI_BOOT_CRYPT_CNT", 3}},
         false,
         Job::Download,
         Images::WithBootLoader,
         {},
         0},
        {"encryption switched off again, erase",
         "ZAN50R1",
         {{"SPI_BOOT_CRYPT_CNT", 3}},
         false,
         Job::Erase,
         Images::None,
         {}},
        // Secure boot: only a new boot loader is refused; an erase always is.
        {"secure boot, application only",
         "ZAN50M1",
         {{"SECURE_BOOT_EN", 1}},
         false,
         Job::Download,
         Images::AppOnly,
         {}},
        {"secure boot, boot loader at 0x1000",
         "ZAN50M1",
         {{"SECURE_BOOT_EN", 1}},
         false,
         Job::Download,
         Images::WithBootLoader,
         kSecureBoot,
         0x1000},
        {"secure boot ZAN50, boot loader at 0x1000",
         "ZAN50",
         {{"ABS_DONE_0", 1}},
         false,
         Job::Download,
         Images::WithBootLoader,
         kSecureBoot,
         0x1000},
        {"secure boot, boot loader at 0x2000",
         "ZAN50R4",
         {{"SECURE_BOOT_EN", 1}},
         false,
         Job::Download,
         Images::WithBootLoader,
         kSecureBoot,
         0x2000},
        {"secure boot ZAN50R4, image at 0x1000 is no boot loader",
         "ZAN50R4",
         {{"SECURE_BOOT_EN", 1}},
         false,
         Job::Download,
         Images::WithBootLoader,
         {},
         0x1000},
        {"secure boot ZAN50V1, boot loader at 0x2000",
         "ZAN50V1",
         {{"SECURE_BOOT_EN", 1}},
         false,
         Job::Download,
         Images::WithBootLoader,
         kSecureBoot,
         0x2000},
        {"secure boot, forced boot loader",
         "ZAN50R2",
         {{"SECURE_BOOT_EN", 1}},
         true,
         Job::Download,
         Images::WithBootLoader,
         {},
         0},
        {"secure boot, forced erase of an empty list",
         "ZAN50R51",
         {{"SECURE_BOOT_EN", 1}},
         true,
         Job::Erase,
         Images::None,
         kSecureBoot},
    };

    // The index goes into the state folder and the image names, so cases that share a model still
    // have their own chip, flash file and images.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.label);
        const std::string state = "chip" + std::to_string(n);
        std::string folder = c.model;
        // The configuration folder is the model in lower case, ZAN50R2 giving zan50r2. The lambda
        // takes an unsigned char because tolower is undefined for negative values other than EOF.
        std::ranges::transform(folder, folder.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // Written for both values of the flag, because models recur in the table: ZAN50R2 runs
        // first without force and later with it, and must not inherit the setting of the earlier
        // case. Both files are in place before the downloader is made.
        write_conf(folder, "security.conf",
                   std::string("[SECURE OTHER CONFIG]\nflash_force_write_enable = ") +
                       (c.force_write ? "True" : "False") + "\n");
        // An encrypting chip stores what it is sent encrypted: there is no
        // plain read-back to compare, so these jobs check by reading the flash file.
        write_conf(folder, "spi_download.conf", "[ZANTOOL_PARAM]\nverify = False\n");

        auto chip = secured_chip(c.model, state, c.fuses);
        // Taken after the chip has restarted and before the engine exists, so any later difference
        // comes from the job.
        const Bytes before = whole_flash(state);

        DownloadList list;
        if (c.images == Images::WithBootLoader)
            list.push_back({write_image(state + "-boot.bin", 3000, 1, true), c.boot_loader_at});
        // Erase cases use no images, so their list stays empty and the refusal cannot depend on a
        // file being listed.
        if (c.images != Images::None) list.push_back({write_image(state + "-app.bin", 9000, 2), kAppOffset});

        // A new engine and a new sink for each case keep the state, the log and the boxes of one
        // job out of the checks of the next.
        auto engine = make_downloader(c.model, "spi", 1);
        auto sink = std::make_shared<RecordingSink>();
        engine->set_message_sink(sink);
        JobOptions o;
        o.erase = c.job == Job::Erase;
        // A refused job must also return true here; whether it passed is told by the engine's
        // state below. A false result leaves the whole test, while the EXPECT checks that follow
        // let the remaining cases run.
        ASSERT_TRUE(run_job(*engine, chip->port(), list, o));
        const std::string log = engine->log_history();
        const Bytes after = whole_flash(state);

        if (!c.refusal.empty()) {
            EXPECT_EQ(engine->state(), ZAN_DL_DOWNLOAD_ERROR) << log;
            const auto boxes = sink->requests();
            EXPECT_EQ(boxes.size(), 1u) << log;
            // The size check above does not stop the test, so an empty list has to be kept away
            // from the index.
            if (!boxes.empty()) {
                EXPECT_EQ(boxes[0].text, c.job == Job::Erase ? kEraseBox : kDownloadBox);
            }
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            EXPECT_TRUE(after == before) << "the flash was changed";
        } else {
            EXPECT_EQ(engine->state(), ZAN_DL_FINISH) << log;
            EXPECT_TRUE(sink->requests().empty()) << log;
            if (c.job == Job::Erase) {
                // An erased flash byte reads 0xFF. The pattern written beforehand is not blank, so
                // this cannot pass on a chip that was never erased.
                EXPECT_TRUE(std::ranges::all_of(after, [](std::uint8_t b) { return b == 0xFF; }));
            } else {
                // Written where the list says; an encrypting chip stores a
                // cipher text, so there only a change is visible.
                for (const auto& [path, offset] : list) {
                    const Bytes image = quorben::test::read_file(path);
                    // The image's length sets the range: a 9000-byte application is compared over
                    // 0x10000 up to, but not including, 0x12328. Bytes beyond it are not checked
                    // on a passing download.
                    const Bytes stored(after.begin() + offset, after.begin() + offset + image.size());
                    const Bytes old(before.begin() + offset, before.begin() + offset + image.size());
                    if (c.stores_encrypted)
                        EXPECT_NE(stored, old);
                    else
                        EXPECT_EQ(stored, image);
                }
            }
        }
    }
}

TEST_F(SecureRefusal, SecureDownloadModeWritesOverTheRomAndRecordsTheHiddenMac) {
    // Switches on the MAC record that the end of the test reads, so it must be written before the
    // engine is made.
    write_conf("zan50r2", "spi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    // The mode comes from a command-line switch here, so no fuses are burnt and no power cycle is
    // needed.
    quorben::test::VirtualChip chip("ZAN50R2", {.state = dir_.path() / "sdm", .extra = {"--secure-download-mode"}});
    const std::string app = write_image("app.bin", 9000, 3);

    auto engine = make_downloader("ZAN50R2", "spi", 1);
    auto sink = std::make_shared<RecordingSink>();
    engine->set_message_sink(sink);
    ASSERT_TRUE(run_job(*engine, chip.port(), {{app, kAppOffset}}, JobOptions{}));
    const std::string log = engine->log_history();

    EXPECT_EQ(engine->state(), ZAN_DL_FINISH) << log;
    EXPECT_TRUE(sink->requests().empty()) << log;
    const ChipIdentity id = engine->identity();
    // The job must finish although the MAC cannot be read; the identity then carries twelve
    // asterisks in each of these fields.
    EXPECT_EQ(id.ZAN_MAC, "************");
    EXPECT_EQ(id.ZAN_MAC_STA, "************");
    EXPECT_EQ(id.ZAN_MAC_ETNET, "************");
    EXPECT_EQ(flash_bytes("sdm", kAppOffset, 9000), quorben::test::read_file(app));

    // A relative path, so the record is looked up in the working directory of the test process.
    std::ifstream record("configure/mac.csv");
    std::stringstream text;
    text << record.rdbuf();
    // Counts lines, not masks: a row with several masked fields still adds one, so one job must
    // leave exactly one row.
    std::size_t lines_with_mac = 0;
    for (std::string line; std::getline(text, line);)
        if (line.find("************") != std::string::npos) ++lines_with_mac;
    EXPECT_EQ(lines_with_mac, 1u) << text.str();
}

} // namespace
} // namespace quorben::engine::testing
