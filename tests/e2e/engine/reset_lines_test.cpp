// Steps that need the reset lines, over RFC 2217: the boot-log check after
// a hard reset, and the download-mode probe of the boot text.
#include "e2e_fixture.h"

#include "engine/downloader_factory.h"

using namespace quorben::engine;
using namespace std::chrono_literals;
using quorben::engine::testing::EngineE2E;
using quorben::engine::testing::RecordingSink;

using ResetLines = EngineE2E;

TEST_F(ResetLines, BootLogCheckPassesAndFails) {
    struct Case {
        const char* what;
        const char* boot_log;
        const char* log_conf;
        DlState state;
        std::optional<std::string> box;
    } cases[] = {
        {"version in the boot log", "app 1.2.3 ready\r\n", "log_check_str = 1.2.3\n", ZAN_DL_FINISH, std::nullopt},
        {"version in the answer to the command", "app 1.2.3 ready\r\n",
         "log_check_str = app 1.2.3\nlog_check_enable_cmd = True\nlog_check_cmd_str = AT+GMR\n", ZAN_DL_FINISH,
         std::nullopt},
        {"other version: the write step's failure", "app 9.9.9 ready\r\n", "log_check_str = 1.2.3\n",
         ZAN_DL_DOWNLOAD_ERROR, "8-download data fail"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_conf("zan7100", "spi_download.conf",
                   std::string("[LOG_CHECK]\nlog_check_enable = True\nlog_check_delaytime = 0\n"
                               "log_check_timeout = 1\n") +
                       c.log_conf + "[ZANTOOL_PARAM]\nafter = hard_reset\n");
        auto chip =
            start_chip({"--no-pace", "--programmed", "--boot-log", c.boot_log}, "chip" + std::to_string(n++), true);
        ZAN7100Downloader engine;
        auto sink = std::make_shared<RecordingSink>();
        engine.set_message_sink(sink);
        const std::string app = write_image("app.bin", 0x3000, 2);
        ASSERT_TRUE(run_job(engine, chip->port(), {{app, 0x10000}}, JobOptions{}));
        EXPECT_EQ(engine.state(), c.state) << engine.log_history();
        const std::string log = engine.log_history();
        EXPECT_NE(log.find("start firmware check\n"), std::string::npos);
        if (c.state == ZAN_DL_FINISH) {
            EXPECT_NE(log.find("...fw check pass ... \n"), std::string::npos) << log;
            EXPECT_TRUE(sink->requests().empty());
            // The check closed the port; the closing step says so.
            EXPECT_NE(log.find("already closed\n"), std::string::npos);
        } else {
            EXPECT_NE(log.find("...fw check fail ... \n"), std::string::npos) << log;
            ASSERT_EQ(sink->requests().size(), 1u);
            EXPECT_EQ(sink->requests()[0].text.substr(0, c.box->size()), *c.box);
        }
    }
}

TEST_F(ResetLines, ChipWithDownloadModesDisabledIsRefused) {
    // The second-generation chips probe the boot text before connecting.
    auto chip = std::make_unique<quorben::test::VirtualChip>(
        "ZAN50M1", quorben::test::ChipOptions{.wire = quorben::test::Wire::Rfc2217, .extra = {"--download-disabled"}});
    auto engine = make_downloader("ZAN50M1", "spi", 1, "uart");
    auto sink = std::make_shared<RecordingSink>();
    engine->set_message_sink(sink);
    JobOptions o;
    o.erase = true;
    ASSERT_TRUE(run_job(*engine, chip->port(), {}, o));
    EXPECT_EQ(engine->state(), ZAN_DL_DOWNLOAD_DIS);
    ASSERT_EQ(sink->requests().size(), 1u);
    EXPECT_EQ(sink->requests()[0].text, "18-chip dis download mode");
}

// The download-mode probe of a second-generation chip resets it and listens
// for 1.4 s in all; a stop in that time ends the job at once, not when the
// probe is over.
TEST_F(ResetLines, StopDuringTheDownloadModeProbeEndsTheJobAtOnce) {
    auto chip = std::make_unique<quorben::test::VirtualChip>(
        "ZAN50M1", quorben::test::ChipOptions{.wire = quorben::test::Wire::Rfc2217});
    auto engine = make_downloader("ZAN50M1", "spi", 1, "uart");
    auto sink = std::make_shared<RecordingSink>();
    engine->set_message_sink(sink);
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
        // ZAN_DL_SYNC is set once the port is open, right before the probe.
        wait_until([&] { return engine->state() == ZAN_DL_SYNC; }, 30000ms);
        stopped_at = std::chrono::steady_clock::now();
        engine->stop_download();
    });
    const std::string app = write_image("app.bin", 0x1000, 3);
    ASSERT_TRUE(run_job(*engine, chip->port(), {{app, 0x10000}}, JobOptions{}));
    const std::chrono::duration<double> after_stop = std::chrono::steady_clock::now() - stopped_at;
    stopper.join();
    EXPECT_EQ(engine->state(), ZAN_DL_STOP) << engine->log_history();
    EXPECT_FALSE(engine->last_failure()) << engine->log_history();
    EXPECT_TRUE(sink->requests().empty());
    // Half the probe's 1.4 s: a probe that ran its course cannot end here.
    EXPECT_LT(after_stop.count(), 0.7) << engine->log_history();
}
