// Download and erase jobs end to end: the engine and the real link library
// against quorben-vchip on a pseudo-terminal.
#include "e2e_fixture.h"

#include "engine/mac_record.h"

#include <csignal>

using namespace quorben::engine;
using namespace std::chrono_literals;
using quorben::engine::testing::EngineE2E;
using quorben::engine::testing::RecordingSink;
using quorben::test::read_file;

using Download = EngineE2E;

// Runs whole jobs on a virtual chip and judges them by the engine's final state, its log, the
// chip's identity and the bytes left in flash. A plain job ends in ZAN_DL_FINISH. In auto mode the
// engine waits in ZAN_DL_DETECT until the chip is removed, then ends in ZAN_DL_AUTO_RESTART, and a
// stop ends in ZAN_DL_STOP. Where something must happen in the middle of a job, a second thread
// waits for a state or for progress and then acts, while run_job occupies the test's own thread.
TEST_F(Download, SeveralImagesLandInFlashByteForByte) {
    struct Variant {
        const char* what;
        const char* panel;
        const char* conf;
        bool not_chg_bin;
    } variants[] = {
        {"stub, compressed, verified, header patched", "spi", "", false},
        {"stub, plain blocks", "spi", "[ZANTOOL_PARAM]\ncompress = False\n", false},
        {"ROM loader with the divider baud switch", "spi", "[ZANTOOL_PARAM]\nno_stub = True\nverify = False\n", false},
        {"images kept unchanged", "spi", "", true},
        {"HSPI page: pins routed, flash attached", "hspi", "", false},
    };
    // Numbers the state folders, chip0 to chip4, so that no variant can pass on flash contents
    // written by the one before.
    int n = 0;
    for (const auto& v : variants) {
        SCOPED_TRACE(v.what);
        const std::string state = "chip" + std::to_string(n++);
        write_conf("zan7100", std::string(v.panel) + "_download.conf", v.conf);
        // The id is given with the manufacturer in its lowest byte: 0x1740EF must come back as
        // manufacturer 0xEF and device 0x4017, with the two upper bytes swapped.
        auto chip = start_chip({"--no-pace", "--mac", "02:00:00:AB:CD:FF", "--flash-id", "0x1740EF"}, state);
        ZAN7100Downloader engine("COM6", 115200, v.panel, "ZAN7100", 1);
        auto sink = std::make_shared<RecordingSink>();
        engine.set_message_sink(sink);

        // The file name ends in "_rep", but the log line checked below names it as "boot.bin",
        // without that ending.
        const std::string boot = write_image("boot.bin_rep", 0x1234, 1, /*header=*/true);
        // One byte over a multiple of four, so three bytes of padding follow. The check after the
        // job reads seven bytes from 0x40001: those three and the next four, all 0xFF.
        const std::string app = write_image("app.bin", 0x30001, 2, false, /*random=*/true);
        const std::string data = write_image("data.bin", 0x800, 3);
        // Read before the job, because the job changes byte 3 of this same file unless not_chg_bin
        // is set.
        const std::vector<std::uint8_t> boot_original = read_file(boot);
        // The data image starts halfway into a 4 KiB sector (0x7F800 is 0x7F000 + 0x800) and ends
        // exactly at 0x80000.
        const DownloadList list{{boot, 0x0}, {app, 0x10000}, {data, 0x7F800}};

        JobOptions o;
        o.not_chg_bin = v.not_chg_bin;
        ASSERT_TRUE(run_job(engine, chip->port(), list, o)) << engine.log_history();
        EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
        EXPECT_TRUE(sink->requests().empty());

        // The boot loader went out with the 8MB code (8) in its size nibble,
        // patched in the run's own working copy that the write step streams.
        std::vector<std::uint8_t> boot_expected = boot_original;
        if (!v.not_chg_bin) boot_expected[3] = 0x8F;
        EXPECT_EQ(read_file(boot), boot_expected);
        EXPECT_EQ(flash_bytes(state, 0x0, boot_expected.size()), boot_expected);
        EXPECT_EQ(flash_bytes(state, 0x10000, 0x30001), read_file(app));
        EXPECT_EQ(flash_bytes(state, 0x7F800, 0x800), read_file(data));
        // Padding to 4 bytes is 0xFF, and nothing beyond it was touched.
        EXPECT_EQ(flash_bytes(state, 0x10000 + 0x30001, 7), std::vector<std::uint8_t>(7, 0xFF));

        const ChipIdentity id = engine.identity();
        EXPECT_EQ(id.ZAN_MAC, "020000ABCDFF");
        // The AP address is the base address with its last byte raised by one. Here 0xFF wraps to
        // 0x00 and no carry reaches the 0xCD before it.
        EXPECT_EQ(id.ZAN_MAC_AP, "020000ABCD00");
        EXPECT_EQ(id.flash_manufacturer_id, 0xEF);
        EXPECT_EQ(id.flash_device_id, 0x4017);
        EXPECT_GT(id.crystal_freq, 24e6);
        EXPECT_LT(id.crystal_freq, 28e6);
        EXPECT_GT(engine.total_len(), 0u);
        // The progress count may run past the total, so a finished job is checked for at least the
        // total and not for equality.
        EXPECT_GE(engine.process_num(), engine.total_len());
        const std::string log = engine.log_history();
        EXPECT_NE(log.find("Download result: PASS\r\n"), std::string::npos);
        // Only the ROM loader variant turns verification off, and its log must not claim a
        // verified hash. The other variants must name the boot file instead.
        if (!std::string(v.conf).empty() && std::string(v.conf).find("verify = False") != std::string::npos)
            EXPECT_EQ(log.find("Hash of data verified."), std::string::npos);
        else
            EXPECT_NE(log.find("File: " + (dir_.path() / "boot.bin").string() + "\n"), std::string::npos) << log;
        write_conf("zan7100", std::string(v.panel) + "_download.conf", "");
    }
}

TEST_F(Download, EraseJobLeavesTheWholeFlashErased) {
    // A chip whose flash holds an old firmware.
    quorben::test::write_file(dir_.path() / "chip" / "flash.bin", std::vector<std::uint8_t>(4 * 1024 * 1024, 0x5A));
    // The capacity byte 0x16 stands for 2 to the power 22 bytes, which is the 4 MiB of the flash
    // file put in place before the chip starts.
    auto chip = start_chip({"--no-pace", "--flash-id", "0x1640EF"});
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    JobOptions o;
    o.erase = true;
    o.baud = 921600; // the erase runs at 115200 whatever is chosen
    // An erase job takes an empty image list, which is why the total length stays 0 afterwards.
    ASSERT_TRUE(run_job(engine, chip->port(), {}, o));
    EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
    EXPECT_EQ(engine.total_len(), 0u);
    const auto all = flash_bytes("chip", 0, 4 * 1024 * 1024);
    // The size comes first because all_of is true for an empty range, so a failed read would
    // otherwise look like an erased flash.
    ASSERT_EQ(all.size(), 4u * 1024 * 1024);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(sink->requests().empty());
}

TEST_F(Download, XmcPartIsWokenUpAndIdentified) {
    // XMC parts power up asleep: their id reads 0xFF until the wake-up sequence.
    auto chip = start_chip({"--no-pace", "--flash-id", "0x164020"});
    ZAN7100Downloader engine;
    const std::string boot = write_image("boot.bin", 0x400, 5, true);
    JobOptions o;
    // With header patching on, the size code in flash shows that the identified size reached the
    // image, and not just the identity fields.
    o.not_chg_bin = false;
    ASSERT_TRUE(run_job(engine, chip->port(), {{boot, 0}}, o));
    EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
    EXPECT_EQ(engine.identity().flash_manufacturer_id, 0x20);
    EXPECT_EQ(engine.identity().flash_device_id, 0x4016);
    EXPECT_EQ(flash_bytes("chip", 3, 1), std::vector<std::uint8_t>{0x4F}); // 4MB code on ZAN7100
}

TEST_F(Download, StopDuringTheWriteEndsAtTheNextBlock) {
    // Paced at 115200 baud, so one 16 KiB block takes over a second.
    write_conf("zan7100", "spi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    auto chip = start_chip({"--mac", "02:00:00:00:00:07"});
    ZAN7100Downloader engine;
    // Random bytes, so that compression cannot shorten the transfer. The image is 32 blocks of 16
    // KiB, and at about 11520 bytes a second that is some 45 seconds, long enough for the stop to
    // land in the middle.
    const std::string app = write_image("app.bin", 512 * 1024, 9, false, true);
    std::thread stopper([&] {
        // Waiting for progress puts the stop inside the write and not in the connection phase. If
        // no progress comes within 60 seconds the stop is sent all the same, so the job does not
        // run on.
        wait_until([&] { return engine.process_num() > 0; }, 60s);
        engine.stop_download();
    });
    JobOptions o;
    o.baud = 115200;
    run_job(engine, chip->port(), {{app, 0x10000}}, o);
    // The thread uses the engine by reference, so it is joined before the results are read and
    // before the engine goes out of scope.
    stopper.join();
    EXPECT_EQ(engine.state(), ZAN_DL_STOP);
    EXPECT_LT(engine.process_num(), engine.total_len());
    const std::string log = engine.log_history();
    EXPECT_EQ(log.find("Hash of data verified."), std::string::npos);
    EXPECT_NE(log.find("Download result: FAIL\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("set state: ZAN_DL_STOP\n"), std::string::npos);
    // A stopped chip is not a programmed chip: it is not recorded.
    EXPECT_FALSE(std::filesystem::exists("configure/mac.csv"));
}

TEST_F(Download, ChipThatNeverAnswersLoopsUntilStop) {
    auto chip = start_chip({"--no-pace"});
    chip->signal(SIGUSR1); // the chip is taken off the port
    // Gives the signal time to take effect, so that the engine does not meet a chip that still
    // answers.
    std::this_thread::sleep_for(200ms);
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    JobOptions o;
    // Nothing in this test calls stop_download. The job is ended when the four seconds are used
    // up, which run_job reports as false and the engine as ZAN_DL_STOP.
    o.budget = 4s;
    EXPECT_FALSE(run_job(engine, chip->port(), {}, o)) << "a silent chip must keep the connection loop going";
    EXPECT_EQ(engine.state(), ZAN_DL_STOP);
    EXPECT_TRUE(sink->requests().empty());
    EXPECT_NE(engine.log_history().find("connecting...\n"), std::string::npos);
}

TEST_F(Download, AutoModeWaitsForRemovalThenTheNextChipStarts) {
    write_conf("zan7100", "spi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    const auto control = (dir_.path() / "vchip.sock").string();
    auto chip = start_chip({"--no-pace", "--mac", "02:00:00:00:10:01", "--control", control});
    ZAN7100Downloader engine;
    const std::string app = write_image("app.bin", 0x2000, 4);
    JobOptions o;
    o.auto_mode = true;

    std::thread operator_hand([&] {
        // The chip stays on the port while the engine polls it.
        ASSERT_TRUE(wait_until([&] { return engine.state() == ZAN_DL_DETECT; }, 60s));
        // The state is looked at again after more than a second, to show that a chip still on the
        // port is not taken for a removed one.
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(engine.state(), ZAN_DL_DETECT);
        chip->signal(SIGUSR1);
    });
    // In auto mode the job goes on until the chip is gone, so the removal has to come from the
    // other thread while this call is running.
    ASSERT_TRUE(run_job(engine, chip->port(), {{app, 0x10000}}, o));
    operator_hand.join();
    EXPECT_EQ(engine.state(), ZAN_DL_AUTO_RESTART);
    // The completed auto-mode job passed: its banner says so, though the state is no longer FINISH.
    EXPECT_NE(engine.log_history().find("Download result: PASS\r\n"), std::string::npos);

    // The next chip (MAC + 1) is attached; the panel starts the next job.
    chip->signal(SIGUSR2);
    std::this_thread::sleep_for(300ms);
    // The first job left the engine in ZAN_DL_AUTO_RESTART, so this wait cannot be met by a state
    // left over from it. This time the chip is removed through the control socket and not by a
    // signal.
    std::thread second_hand([&] {
        ASSERT_TRUE(wait_until([&] { return engine.state() == ZAN_DL_DETECT; }, 60s));
        EXPECT_EQ(control_command(control, "remove"), "ok");
    });
    ASSERT_TRUE(run_job(engine, chip->port(), {{app, 0x10000}}, o));
    second_hand.join();
    EXPECT_EQ(engine.state(), ZAN_DL_AUTO_RESTART);
    EXPECT_EQ(engine.identity().ZAN_MAC_STA, "020000001002");

    const std::string all = quorben::test::read_text("configure/mac.csv");
    // Both jobs must add to one file: two records, numbered 1 and 2 in the order the chips were
    // written.
    EXPECT_NE(all.find("TOTAL RECORD: 2\n"), std::string::npos) << all;
    EXPECT_NE(all.find("1, 020000001001, "), std::string::npos) << all;
    EXPECT_NE(all.find("2, 020000001002, "), std::string::npos) << all;
}

TEST_F(Download, StopAlwaysEndsTheAutoModePolling) {
    auto chip = start_chip({"--no-pace"});
    ZAN7100Downloader engine;
    const std::string app = write_image("app.bin", 0x1000, 4);
    std::thread stopper([&] {
        wait_until([&] { return engine.state() == ZAN_DL_DETECT; }, 60s);
        // The chip stays attached throughout, so it is the stop, not a removal, that ends the
        // polling.
        engine.stop_download();
    });
    JobOptions o;
    o.auto_mode = true;
    // True although the job was stopped: it came to its end within the time allowed, unlike the
    // job with the silent chip. The state is what tells a stop from a removal.
    EXPECT_TRUE(run_job(engine, chip->port(), {{app, 0x10000}}, o));
    stopper.join();
    EXPECT_EQ(engine.state(), ZAN_DL_STOP);
}
