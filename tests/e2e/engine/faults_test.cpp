// Every fault the virtual chip can play, and every refusal of the write
// checks, ends in its own state and numbered message, never in ZAN_DL_FINISH.
#include "e2e_fixture.h"

using namespace quorben::engine;
using namespace std::chrono_literals;
using quorben::engine::testing::EngineE2E;
using quorben::engine::testing::RecordingSink;
using quorben::test::read_file;

using Faults = EngineE2E;

namespace {

struct FaultCase {
    const char* name;
    std::vector<std::string> chip_args{};
    std::string conf{};    // spi_download.conf text
    std::string utility{}; // utility.conf text
    bool two_images_in_one_sector = false;
    bool factory = false;
    std::optional<DlState> state{};   // nullopt: any failure state (random line faults)
    std::optional<std::string> box{}; // the numbered message's first line; "" = no box
};

// The case's name, not its bytes, in gtest's listing and failure lines.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string first_line(const std::string& s) { return s.substr(0, s.find('\r')); }

const FaultCase kFaultCases[] = {
    {.name = "WrongMd5FromTheChip",
     .chip_args = {"--fault", "bad-md5"},
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = "19-verify md5 check fail"},
    {.name = "WrongMd5InFactoryModeGivesTheStateOnly",
     .chip_args = {"--fault", "bad-md5"},
     .factory = true,
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = ""},
    {.name = "ChipRefusesTheStub", .chip_args = {"--fault", "no-stub"}, .state = ZAN_DL_DOWNLOAD_ERROR, .box = ""},
    // A port error, not a data failure.
    {.name = "PortVanishesMidTransfer",
     .chip_args = {"--fault", "vanish-after:120000"},
     .state = ZAN_DL_CONNECT_ERROR,
     .box = ""},
    {.name = "ChipStallsMidTransfer",
     .chip_args = {"--fault", "stall-after:120000"},
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = "8-download data fail"},
    {.name = "EraseSlowerThanTheBlockBudget",
     .chip_args = {"--fault", "slow-erase:400"},
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = "8-download data fail"},
    {.name = "DroppedBytes", .chip_args = {"--fault", "drop:0.002", "--seed", "7"}},
    {.name = "CorruptedBytes", .chip_args = {"--fault", "corrupt:0.002", "--seed", "7"}},
    // A layout fault, not a transfer failure: no advice to lower the baud rate.
    {.name = "ImageBeyondTheConfiguredFlashSize",
     .conf = "[ZANTOOL_PARAM]\nflash_size = 256KB\n",
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = "17-write process fail"},
    {.name = "TwoImagesInOneSector",
     .two_images_in_one_sector = true,
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = "16-bin file overlap"},
    {.name = "ImageTouchesTheProtectedRegion",
     .utility = "[SECTOR_PROTECT]\nsector_protect_enable = True\nsector_protect_start = 0x10000\nsector_protect_size = "
                "0x1000\n",
     .state = ZAN_DL_DOWNLOAD_ERROR,
     .box = "16-bin file overlap"},
};

class FaultEnds : public EngineE2E, public ::testing::WithParamInterface<FaultCase> {};

} // namespace

TEST_P(FaultEnds, InItsStateAndMessage) {
    const FaultCase& c = GetParam();
    write_conf("zan7100", "spi_download.conf", c.conf);
    write_conf("zan7100", "utility.conf", c.utility);
    std::vector<std::string> args{"--no-pace"};
    args.insert(args.end(), c.chip_args.begin(), c.chip_args.end());
    auto chip = start_chip(args);
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);

    const std::string app = write_image("app.bin", 256 * 1024, 11, false, true);
    DownloadList list{{app, 0x10000}};
    // No byte in common, but both touch the sector at 0xF000.
    if (c.two_images_in_one_sector) list = {{write_image("b.bin", 0x100, 12), 0xF000}, {app, 0xF800}};
    JobOptions o;
    o.factory = c.factory;
    o.budget = 90s;
    EXPECT_TRUE(run_job(engine, chip->port(), list, o)) << "job did not end by itself";

    const DlState s = engine.state();
    EXPECT_NE(s, ZAN_DL_FINISH) << engine.log_history();
    EXPECT_EQ(state_outcome(s), StateOutcome::Fail) << state_name(s);
    if (c.state) {
        EXPECT_EQ(s, *c.state) << state_name(s) << "\n" << engine.log_history();
    }
    const auto boxes = sink->requests();
    if (c.box) {
        if (c.box->empty()) {
            EXPECT_TRUE(boxes.empty()) << boxes.front().text;
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(first_line(boxes[0].text), *c.box);
            EXPECT_EQ(boxes[0].caption, chip->port());
        }
    }
    EXPECT_EQ(engine.log_history().find("Download result: PASS"), std::string::npos);
    // Box or not, the failure has its numbered message for a summary.
    const auto failure = engine.last_failure();
    ASSERT_TRUE(failure) << engine.log_history();
    EXPECT_TRUE(message_number(failure->numbered).has_value()) << failure->numbered;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultEnds, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string(row.param.name); });

TEST_F(Faults, FailureKeepsItsCausePhaseAndAddress) {
    struct Case {
        const char* what;
        std::string fault;
        std::string kind;
        std::string phase;                    // "" when the step has no phases
        std::optional<std::uint32_t> address; // exact, or any address inside the image when `in_image`
        bool in_image;
        std::string cause_has;
    } cases[] = {
        // The image's first sector is written last, after the rest is verified.
        {"wrong MD5", "bad-md5", "MD5CheckError", "verify", 0x11000, false, "differs from the image's"},
        {"port vanishes mid-transfer", "vanish-after:120000", "ChipFlashDownloadError", "write", std::nullopt, true,
         ""},
        {"stub refused", "no-stub", "ChipStubError", "", std::nullopt, false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto chip = start_chip({"--no-pace", "--fault", c.fault}, "cause" + std::to_string(n++));
        ZAN7100Downloader engine;
        const std::string app = write_image("app.bin", 256 * 1024, 11, false, true);
        ASSERT_TRUE(run_job(engine, chip->port(), {{app, 0x10000}}, JobOptions{}));

        const auto failure = engine.last_failure();
        ASSERT_TRUE(failure) << engine.log_history();
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(failure->phase, c.phase);
        if (c.in_image) {
            ASSERT_TRUE(failure->address);
            EXPECT_GE(*failure->address, 0x10000u);
            EXPECT_LT(*failure->address, 0x10000u + 256 * 1024);
        } else {
            EXPECT_EQ(failure->address, c.address);
        }
        // What actually failed reaches the job log below the fixed message.
        ASSERT_FALSE(failure->causes.empty());
        if (!c.cause_has.empty()) {
            EXPECT_NE(failure->causes.front().find(c.cause_has), std::string::npos) << failure->causes.front();
        }
        const std::string log = engine.log_history();
        EXPECT_NE(log.find(failure->message + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("  cause: " + failure->causes.front()), std::string::npos) << log;
    }

    // A job that passes leaves no failure behind.
    auto good = start_chip({"--no-pace"}, "good");
    ZAN7100Downloader engine;
    ASSERT_TRUE(run_job(engine, good->port(), {{write_image("small.bin", 0x2000, 4), 0x10000}}, JobOptions{}));
    EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
    EXPECT_FALSE(engine.last_failure());
}

TEST_F(Faults, ChipWithoutBaudChangeKeepsTheOpeningBaud) {
    // Refusing the baud change is no failure: the link stays at the opening baud.
    auto chip = start_chip({"--no-pace", "--fault", "no-baud-change"});
    ZAN7100Downloader engine;
    const std::string app = write_image("app.bin", 0x4000, 3);
    ASSERT_TRUE(run_job(engine, chip->port(), {{app, 0x10000}}, JobOptions{}));
    EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
    EXPECT_EQ(flash_bytes("chip", 0x10000, 0x4000), read_file(app));
}

TEST_F(Faults, EraseJobFailureShowsItsBoxInFactoryMode) {
    auto chip = start_chip({"--no-pace", "--fault", "no-stub"});
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    JobOptions o;
    o.erase = true;
    o.factory = true;
    ASSERT_TRUE(run_job(engine, chip->port(), {}, o));
    // The stub step's failure has no box in either job.
    EXPECT_EQ(engine.state(), ZAN_DL_DOWNLOAD_ERROR);
    EXPECT_TRUE(sink->requests().empty());

    // A job after a failed one opens the port again.
    chip.reset();
    auto good = start_chip({"--no-pace"}, "chip2");
    ASSERT_TRUE(run_job(engine, good->port(), {}, o));
    EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
}

TEST_F(Faults, DisabledDownloadModesEndInTheirOwnState) {
    // Over RFC 2217, where the reset lines reach the chip and it prints its boot text.
    auto chip = start_chip({"--no-pace", "--download-disabled"}, "disabled", true);
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>();
    engine.set_message_sink(sink);
    ASSERT_TRUE(run_job(engine, chip->port(), {{write_image("app.bin", 0x1000, 6), 0x10000}}, JobOptions{}))
        << "the connection loop went on with a chip that refuses download mode";
    EXPECT_EQ(engine.state(), ZAN_DL_DOWNLOAD_DIS) << engine.log_history();
    const auto boxes = sink->requests();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "18-chip dis download mode");
}

TEST_F(Faults, WrongChipModelSaysSoAndEndsAtTheConnectDeadline) {
    // A ZAN50 answers where a ZAN7100 is expected.
    quorben::test::VirtualChip chip("ZAN50", {.state = dir_.path() / "other"});
    ZAN7100Downloader engine;
    engine.set_connect_deadline(std::chrono::seconds(2));
    ASSERT_TRUE(run_job(engine, chip.port(), {{write_image("app.bin", 0x1000, 5), 0x10000}}, JobOptions{}))
        << "the connection loop ignored its deadline";
    EXPECT_EQ(engine.state(), ZAN_DL_SYNC_ERROR) << engine.log_history();
    // The reason is in the job log (and on the console), once, not only at debug level.
    const std::string log = engine.log_history();
    const auto first = log.find("Wrong chip on " + chip.port() + ": this is a ZAN50");
    ASSERT_NE(first, std::string::npos) << log;
    const auto failure = engine.last_failure();
    ASSERT_TRUE(failure);
    ASSERT_FALSE(failure->causes.empty());
    EXPECT_NE(failure->causes.back().find("within 2 s"), std::string::npos) << failure->causes.back();
    EXPECT_EQ(failure->numbered.rfind("2-sync fail", 0), 0u) << failure->numbered;
}

TEST_F(Faults, StopEndsAPendingBlockWaitAtOnce) {
    // The chip goes silent mid-write; the stop comes while the engine waits
    // for a block's answer, well inside that wait's time-out.
    auto chip = start_chip({"--no-pace", "--fault", "stall-after:120000"});
    ZAN7100Downloader engine;
    const std::string app = write_image("app.bin", 256 * 1024, 11, false, true);
    std::thread worker([&] {
        engine.flash_download_test(chip->port(), 921600, {{app, 0x10000}}, true, false, false, true, mac_lock_);
    });
    ASSERT_TRUE(wait_until([&] { return engine.state() == ZAN_DL_DOWNLOADING && engine.process_num() > 0; },
                           std::chrono::seconds(60)));
    // Stalled: the progress stands still.
    std::uint64_t seen = engine.process_num();
    for (int still = 0; still < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now = engine.process_num();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    engine.stop_download();
    worker.join();
    // Ended by the stop, not by the answer's time-out: no failure, no time-out in the log.
    EXPECT_EQ(engine.state(), ZAN_DL_STOP) << engine.log_history();
    EXPECT_FALSE(engine.last_failure()) << engine.last_failure()->message;
    EXPECT_EQ(engine.log_history().find("Timed out"), std::string::npos) << engine.log_history();
}
