// The engine object without a chip: settings at construction, reset and
// stop, the class per model, and jobs that end before touching a chip.
#include "engine/downloader_factory.h"
#include "engine/zan7100_downloader.h"
#include "engine_fixture.h"

#include "link/chip_table.h"

using namespace quorben::engine;
using quorben::engine::testing::InWorkDir;
using quorben::engine::testing::RecordingSink;
using quorben::test::read_text;

using EngineObject = InWorkDir;

// Drives the engine object through its public calls and reads the outcome back from state(),
// log_history(), the settings and the message sink. Settings pass through files under
// configure/zan7100, which the constructor reads and fills in, so a test that needs its own values
// writes them before it builds the engine. Jobs get a port name that is empty or cannot be opened,
// so they end early and the state shows which check stopped them. A sink has to be set before the
// job whose boxes it is to record.
TEST_F(EngineObject, ConstructionWritesEveryDefaultIntoEmptyFiles) {
    ZAN7100Downloader engine("COM6", 115200, "spi", "ZAN7100", 1);
    EXPECT_EQ(engine.state(), ZAN_DL_IDLE);
    EXPECT_EQ(engine.process_num(), 0u);
    EXPECT_FALSE(engine.stop_requested());
    const std::string panel = read_text("configure/zan7100/spi_download.conf");
    for (const char* key :
         {"log_check_enable", "log_check_baud", "log_check_str", "log_check_delaytime", "log_check_timeout",
          "log_check_cmd_str", "log_check_enable_cmd", "efuse_check_enable", "mac_save_enable", "after", "before",
          "compress", "flash_size", "no_stub", "verify", "flash_freq", "flash_mode", "spi_connect"})
        EXPECT_NE(panel.find(key), std::string::npos) << key;
    for (const char* section : {"[LOG_CHECK]", "[EFUSE CHECK]", "[MAC_SAVE]", "[ZANTOOL_PARAM]"})
        EXPECT_NE(panel.find(section), std::string::npos) << section;
    const std::string utility = read_text("configure/zan7100/utility.conf");
    for (const char* key : {"sector_protect_enable", "sector_protect_start", "sector_protect_size"})
        EXPECT_NE(utility.find(key), std::string::npos) << key;
    // Kept as the text of the setting, not as a number, so the comparison is with a string.
    EXPECT_EQ(engine.settings().sector_protect_start, "0xe000");
    EXPECT_TRUE(engine.param().compress);
    EXPECT_TRUE(engine.param().spi.is_default);
}

TEST_F(EngineObject, SettingsAreReadFromThePanelFile) {
    // Must come before the constructor, which reads the panel file once as it runs. The third
    // constructor argument picks the file: hspi reads hspi_download.conf.
    write_conf("zan7100", "hspi_download.conf",
               "[LOG_CHECK]\nlog_check_enable = True\nlog_check_str = v2.3\n"
               "[ZANTOOL_PARAM]\ncompress = False\nspi_connect = 6,17,8,11,16\nafter = hard_reset\n");
    ZAN7100Downloader engine("COM6", 115200, "hspi", "ZAN7100", 2);
    EXPECT_TRUE(engine.settings().log_check_enable);
    EXPECT_EQ(engine.settings().log_check_str, "v2.3");
    // The default is true, as the test above shows, so false can only have come from the file.
    EXPECT_FALSE(engine.param().compress);
    EXPECT_EQ(engine.param().after, "hard_reset");
    ASSERT_TRUE(engine.param().spi.pins.has_value());
    // Pins keep the order they are written in: index 4 is the fifth number of 6,17,8,11,16.
    EXPECT_EQ((*engine.param().spi.pins)[4], 16);
}

TEST_F(EngineObject, StopThenResetClearsTheFlagAndLogsInOrder) {
    ZAN7100Downloader engine;
    // No job is running here; the flag is set all the same and stays until reset() clears it.
    engine.stop_download();
    EXPECT_TRUE(engine.stop_requested());
    engine.reset();
    EXPECT_FALSE(engine.stop_requested());
    EXPECT_EQ(engine.state(), ZAN_DL_IDLE);
    EXPECT_EQ(engine.process_num(), 0u);
    const std::string log = engine.log_history();
    // A line of its own: what follows does not run into it.
    const auto stop_at = log.find("set STOP FLG: True\n");
    // find() gives the first match, so this also needs construction to log no idle line of its
    // own; one would come before the stop line and fail the comparison below.
    const auto idle_at = log.find("set state: ZAN_DL_IDLE\n");
    ASSERT_NE(stop_at, std::string::npos);
    ASSERT_NE(idle_at, std::string::npos);
    EXPECT_LT(stop_at, idle_at);
}

TEST_F(EngineObject, EmptyPortNameOnlyLogsThePress) {
    ZAN7100Downloader engine;
    // A std::mutex cannot be copied, so the job works on the caller's own, which has to outlive
    // the call.
    std::mutex lock;
    engine.flash_download_test("", 115200, {}, true, false, false, true, lock);
    // Compares the whole log, so neither construction nor the job may add another line.
    EXPECT_EQ(engine.log_history(), "Download button pressed\n");
    EXPECT_EQ(engine.state(), ZAN_DL_IDLE);
    // Without this the erase line would follow the download line and the exact comparison below
    // would fail.
    engine.clear_log_history();
    engine.flash_erase_test("", 115200, {}, true, false);
    EXPECT_EQ(engine.log_history(), "Erase button pressed\n");
    EXPECT_EQ(engine.state(), ZAN_DL_IDLE);
}

TEST_F(EngineObject, PortThatCannotOpenIsConnectErrorWithoutBox) {
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    std::mutex lock;
    // A name inside the test's own folder that nothing creates, so opening it fails on whatever
    // machine runs the test.
    engine.flash_download_test((dir_.path() / "no-such-tty").string(), 921600, {}, true, false, false, true, lock);
    EXPECT_EQ(engine.state(), ZAN_DL_CONNECT_ERROR);
    // A connect error is told by state and log alone, unlike the download error in the next test,
    // which raises a box.
    EXPECT_TRUE(sink->requests().empty());
    EXPECT_NE(engine.log_history().find("serial port open error\n"), std::string::npos);
    // The opening banner names the lower of the two bauds.
    EXPECT_NE(engine.log_history().find("Connect baud: 115200\n"), std::string::npos);
}

TEST_F(EngineObject, BadSpiConnectStillConstructsAndRefusesDownloads) {
    // Three pins where five are needed. The constructor does not throw on this; it keeps the
    // reason in param().spi.error and leaves the pins unset.
    write_conf("zan7100", "spi_download.conf", "[ZANTOOL_PARAM]\nspi_connect = 6,17,8\n");
    ZAN7100Downloader engine;
    EXPECT_FALSE(engine.param().spi.error.empty());
    EXPECT_FALSE(engine.param().spi.pins.has_value());
    // The operator's text stays as written.
    EXPECT_NE(read_text("configure/zan7100/spi_download.conf").find("6,17,8"), std::string::npos);

    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    std::mutex lock;
    engine.flash_download_test((dir_.path() / "no-such-tty").string(), 115200, {}, true, false, false, true, lock);
    // The port cannot be opened either, yet the state is not a connect error: the pin setting is
    // checked before the port is touched.
    EXPECT_EQ(engine.state(), ZAN_DL_DOWNLOAD_ERROR);
    // Stops the test here if there is no box, since the lines below index the first one.
    ASSERT_EQ(sink->requests().size(), 1u);
    EXPECT_EQ(sink->requests()[0].text, "17-write process fail");
    EXPECT_EQ(sink->requests()[0].caption, (dir_.path() / "no-such-tty").string());
    EXPECT_EQ(sink->requests()[0].icon, MessageIcon::Error);

    // The erase job does not use the pins and is not refused for them.
    engine.flash_erase_test((dir_.path() / "no-such-tty").string(), 115200, {}, true, false);
    // The same missing port now gives a connect error, which shows that the erase job got as far
    // as opening it.
    EXPECT_EQ(engine.state(), ZAN_DL_CONNECT_ERROR);
}

TEST_F(EngineObject, FactoryModeShowsNoDownloadBox) {
    // An unusable pin setting forces the failure that raised a box in the test above, so an empty
    // sink here comes from the mode and not from a job that went well.
    write_conf("zan7100", "multi_download.conf", "[ZANTOOL_PARAM]\nspi_connect = nonsense\n");
    ZAN7100Downloader engine("COM6", 115200, "multi", "ZAN7100", 3);
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    std::mutex lock;
    engine.flash_download_test("/dev/null-port", 115200, {}, true, true, false, true, lock);
    EXPECT_EQ(engine.state(), ZAN_DL_DOWNLOAD_ERROR);
    EXPECT_TRUE(sink->requests().empty());
}

TEST_F(EngineObject, EveryCatalogueModelHasItsEngineClass) {
    for (const auto& model : zantool::kChipTable) {
        // Asks for usb with every model, so the loop meets both the models that keep it and those
        // that fall back to uart.
        auto engine = make_downloader(model.display_name, "spi", 1, "usb");
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->chip, model.model);
        // Chips without a USB load mode are built for "uart" whatever is asked.
        EXPECT_EQ(engine->download_mode, model.usb_load_mode ? "usb" : "uart") << model.model;
    }
    // An unknown model name is an exception, not a null pointer, so callers have to catch it.
    EXPECT_THROW(make_downloader("ZAN99", "spi", 1), std::invalid_argument);
}
