// A chip lost in the middle of a two-image download must never boot the new
// boot loader in front of an old or half-written application: after the loss
// its ROM finds no valid boot-loader header, and the next download writes
// everything again and passes.
#include "e2e_fixture.h"

#include "engine/downloader_factory.h"
#include "link/boot_text.h"
#include "link/reset.h"
#include "link/serial/transport.h"

#include <cctype>

namespace quorben::engine::testing {
namespace {

constexpr const char* kFirmwareLog = "app 7.7.7 ready\r\n";
constexpr std::uint32_t kAppOffset = 0x10000;

struct Interruption {
    const char* name;
    const char* model;
    std::uint32_t boot_offset;
    bool compress;
    // The chip vanishes after this share of the bytes a whole download sends...
    double share;
    // ... less these bytes (the held-back sector travels at the very end).
    std::uint64_t before_end;
};

void PrintTo(const Interruption& point, std::ostream* out) { *out << point.name; }

std::string folder_of(std::string model) {
    for (char& c : model) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return model;
}

class InterruptedUpdate : public EngineE2E, public ::testing::WithParamInterface<Interruption> {
protected:
    std::unique_ptr<quorben::test::VirtualChip> chip(const std::vector<std::string>& extra, bool rfc) {
        using quorben::test::Wire;
        return std::make_unique<quorben::test::VirtualChip>(
            GetParam().model, quorben::test::ChipOptions{.wire = rfc ? Wire::Rfc2217 : Wire::Pty,
                                                         .state = dir_.path() / "chip",
                                                         .boot_log = kFirmwareLog,
                                                         .extra = extra});
    }

    // What the chip prints when it is reset into its flash.
    static std::string boot_text(const std::string& port) {
        auto link = zantool::serial::open_transport(port, 115200);
        zantool::play_reset(*link, zantool::reset_into_firmware(zantool::Seconds{0.1}));
        zantool::BootTextRead read;
        read.limit = zantool::Seconds{1.5};
        read.until = "ready";
        return zantool::read_boot_text(*link, read).text;
    }
};

TEST_P(InterruptedUpdate, ChipNeverBootsAMismatchedSetAndTheNextDownloadPasses) {
    const Interruption& c = GetParam();
    write_conf(folder_of(c.model), "spi_download.conf",
               std::string("[LOG_CHECK]\nlog_check_enable = True\nlog_check_delaytime = 0\nlog_check_timeout = 2\n"
                           "log_check_str = 7.7.7\n[ZANTOOL_PARAM]\nafter = hard_reset\ncompress = ") +
                   (c.compress ? "True" : "False") + "\n");
    const std::size_t boot_size = 0x3000;
    const std::size_t app_size = 0x40000;
    const std::string boot = write_image("boot.bin", boot_size, 11, /*header=*/true, /*random=*/true);
    const std::string app = write_image("app.bin", app_size, 12, false, /*random=*/true);
    const DownloadList list{{boot, c.boot_offset}, {app, kAppOffset}};
    // What a whole download sends, counted by a chip that sees all of it.
    std::uint64_t whole = 0;
    {
        const std::string sock = (dir_.path() / "reference.ctl").string();
        auto reference = std::make_unique<quorben::test::VirtualChip>(
            c.model, quorben::test::ChipOptions{
                         .wire = quorben::test::Wire::Rfc2217, .boot_log = kFirmwareLog, .extra = {"--control", sock}});
        auto engine = make_downloader(c.model, "spi", 1, "uart");
        ASSERT_TRUE(run_job(*engine, reference->port(), list, JobOptions{}));
        ASSERT_EQ(engine->state(), ZAN_DL_FINISH) << engine->log_history();
        whole = std::stoull(control_command(sock, "received"));
    }
    const auto vanish = static_cast<std::uint64_t>(c.share * static_cast<double>(whole)) - c.before_end;

    {
        auto lost = chip({"--fault", "vanish-after:" + std::to_string(vanish)}, true);
        auto engine = make_downloader(c.model, "spi", 1, "uart");
        ASSERT_TRUE(run_job(*engine, lost->port(), list, JobOptions{}));
        ASSERT_NE(engine->state(), ZAN_DL_FINISH) << engine->log_history();
    }

    // Powered again: the ROM refuses the flash and the firmware never starts.
    auto again = chip({}, true);
    const std::string text = boot_text(again->port());
    EXPECT_NE(text.find("invalid header"), std::string::npos) << text;
    EXPECT_EQ(text.find("app 7.7.7"), std::string::npos) << text;

    // The next download writes the whole set; its boot-log check sees the firmware.
    auto engine = make_downloader(c.model, "spi", 1, "uart");
    ASSERT_TRUE(run_job(*engine, again->port(), list, JobOptions{}));
    EXPECT_EQ(engine->state(), ZAN_DL_FINISH) << engine->log_history();
    EXPECT_NE(engine->log_history().find("...fw check pass ... \n"), std::string::npos) << engine->log_history();
}

// In the boot loader's tail or the application's first blocks, in the
// middle of the application, and in the held-back first sector, which the
// old order had written first of all.
INSTANTIATE_TEST_SUITE_P(
    Points, InterruptedUpdate,
    ::testing::Values(Interruption{"FirstGenPlainEarly", "ZAN7100", 0x0, false, 0.1, 0},
                      Interruption{"FirstGenPlainMiddle", "ZAN7100", 0x0, false, 0.5, 0},
                      Interruption{"FirstGenPlainLastSector", "ZAN7100", 0x0, false, 1.0, 1500},
                      Interruption{"FirstGenCompressedMiddle", "ZAN7100", 0x0, true, 0.5, 0},
                      Interruption{"FirstGenCompressedLastSector", "ZAN7100", 0x0, true, 1.0, 1500},
                      Interruption{"SecondGenPlainEarly", "ZAN50M1", 0x1000, false, 0.1, 0},
                      Interruption{"SecondGenPlainMiddle", "ZAN50M1", 0x1000, false, 0.5, 0},
                      Interruption{"SecondGenPlainLastSector", "ZAN50M1", 0x1000, false, 1.0, 1500},
                      Interruption{"SecondGenCompressedMiddle", "ZAN50M1", 0x1000, true, 0.5, 0},
                      Interruption{"SecondGenCompressedLastSector", "ZAN50M1", 0x1000, true, 1.0, 1500}),
    [](const ::testing::TestParamInfo<Interruption>& point) { return std::string(point.param.name); });

} // namespace
} // namespace quorben::engine::testing
