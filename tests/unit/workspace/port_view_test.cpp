// What a port panel shows and decides, without a window: tiles, counters,
// the automatic restart, the MAC and detected-information texts, the port
// box and the ports held by panels.
#include "engine/dl_state.h"
#include "workspace/port_choice.h"
#include "workspace/port_runner.h"
#include "workspace/port_view.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>

namespace quorben::workspace {
namespace {

using namespace engine;
using quorben::test::read_text;
using quorben::test::write_text;

TEST(PortView, EveryEngineStateHasATileAndErrorsAreRed) {
    // Walking the engine's own table makes a state that is added there without a tile fail here.
    for (const StateInfo& info : kStateTable) {
        SCOPED_TRACE(info.name);
        const auto tile = state_tile(info.code);
        if (info.code == ZAN_DL_OK) {
            EXPECT_FALSE(tile) << "the engine never reports ZAN_DL_OK";
            continue;
        }
        ASSERT_TRUE(tile);
        // Two lines, each starting with a blank, behind a line break; the second in Chinese.
        EXPECT_EQ(tile->text.substr(0, 3), "\r\n ");
        // The search starts at 3 to step over the line break and blank that open the first line.
        const auto second = tile->text.find("\r\n ", 3);
        ASSERT_NE(second, std::string_view::npos);
        // The three characters skipped are the break and the blank. In UTF-8 a byte above 0x7F
        // belongs to a character outside ASCII; the cast is needed because a plain char may be
        // signed and would then compare as negative.
        EXPECT_GT(static_cast<unsigned char>(tile->text[second + 3]), 0x7F) << "second line is not Chinese";
        if (info.outcome == StateOutcome::Fail) {
            EXPECT_EQ(tile->colour, kTileRed);
            EXPECT_NE(tile->text.find("ERROR"), std::string_view::npos);
        }
    }
    // An unknown code gives no tile instead of some default one, so a caller has to check before
    // it dereferences.
    EXPECT_FALSE(state_tile(99));
    EXPECT_EQ(state_tile(ZAN_DL_FINISH)->colour, kTileCyan);
    EXPECT_EQ(state_tile(ZAN_DL_AUTO_RESTART)->text, "\r\n FINISH\r\n 下一个");
    EXPECT_EQ(state_tile(ZAN_DL_ENCRYPT)->colour, kTileYellow);
    EXPECT_EQ(state_tile(ZAN_DL_DOWNLOAD_DIS)->text, "\r\n DIS\r\n 禁下载");
    // The stop tile shares its text with the STOP state, so the two must be changed together.
    EXPECT_EQ(stop_tile().text, state_tile(ZAN_DL_STOP)->text);
    EXPECT_EQ(stop_tile().colour, kTileGrey);
}

TEST(PortView, CountersAndRestartFollowTheFinalState) {
    const struct {
        DlState state;
        CountChange count;
        bool restarts; // with autostart 1
    } cases[] = {
        {ZAN_DL_FINISH, CountChange::Pass, false},
        {ZAN_DL_AUTO_RESTART, CountChange::Pass, true}, // passed, then the chip was taken away
        {ZAN_DL_STOP, CountChange::None, false},
        {ZAN_DL_IDLE, CountChange::None, false},
        {ZAN_DL_DOWNLOAD_DIS, CountChange::None, false},
        {ZAN_DL_CONNECT_ERROR, CountChange::Fail, true},
        {ZAN_DL_SYNC_ERROR, CountChange::Fail, true},
        {ZAN_DL_ERASE_ERROR, CountChange::Fail, true},
        {ZAN_DL_DOWNLOAD_ERROR, CountChange::Fail, true},
        {ZAN_DL_FAIL, CountChange::Fail, true},
        {ZAN_DL_EFUSE_ERROR, CountChange::Fail, true},
        {ZAN_DL_DETECT, CountChange::None, false},
    };
    // One pair of counters takes every final state in turn, so a state that counts as neither must
    // leave both as they were. The table ends at two passes and six failures.
    PassFail counters;
    int passes = 0;
    int fails = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(state_name(c.state));
        EXPECT_EQ(count_change(c.state), c.count);
        EXPECT_EQ(restarts_after(c.state, 1), c.restarts);
        // Only autostart exactly 1 restarts; other non-zero values only make the job wait for removal.
        EXPECT_FALSE(restarts_after(c.state, 0));
        EXPECT_FALSE(restarts_after(c.state, 2));
        counters.count(c.state);
        // The comparison adds 1 when it holds and 0 when it does not.
        passes += c.count == CountChange::Pass;
        fails += c.count == CountChange::Fail;
    }
    EXPECT_EQ(counters.pass, passes);
    EXPECT_EQ(counters.fail, fails);
}

// The state table, the counters, the automatic restart and a job's outcome
// (what the headless tool's exit status and report follow) tell a pass alike.
// A job of the automatic mode that completed ends in ZAN_DL_AUTO_RESTART once
// the chip is taken away: it wrote and verified the chip, so it is a pass.
TEST(PortView, EveryPlaceTellsAPassAlike) {
    EXPECT_EQ(state_outcome(ZAN_DL_AUTO_RESTART), StateOutcome::Pass);
    for (const StateInfo& info : kStateTable) {
        SCOPED_TRACE(info.name);
        PortOutcome outcome;
        outcome.state = info.code;
        const bool pass = info.outcome == StateOutcome::Pass;
        const bool fail = info.outcome == StateOutcome::Fail;
        // Comparing the two truth values checks both directions: a pass that is not counted fails,
        // and so does a count for a state that is no pass.
        EXPECT_EQ(count_change(info.code) == CountChange::Pass, pass);
        EXPECT_EQ(count_change(info.code) == CountChange::Fail, fail);
        EXPECT_EQ(outcome.passed(), pass);
        // A failure always restarts the automatic mode; a pass only once its chip is gone.
        const bool restarts = fail || info.code == ZAN_DL_AUTO_RESTART;
        EXPECT_EQ(restarts_after(info.code, 1), restarts);
    }
}

// A refused job did not run: the engine's state it carries is an earlier job's.
TEST(PortView, ARefusedJobNeverPasses) {
    for (const DlState earlier : {ZAN_DL_FINISH, ZAN_DL_AUTO_RESTART}) {
        PortOutcome outcome;
        outcome.state = earlier;
        EXPECT_TRUE(outcome.passed());
        // Only the refusal is added and the state stays a passing one, so passed() has to look at
        // both.
        outcome.refused = "1-serial port fail";
        EXPECT_FALSE(outcome.passed()) << state_name(earlier);
    }
}

class PortCounters : public test::InWorkDir {};

TEST_F(PortCounters, StoredPerPortAndGarbageReadsAsZero) {
    // The file is found from the chip's name in small letters and the page's name. FAIL3 is not a
    // number and PASS4 is negative, and each must read as zero without spoiling PASS3 beside it.
    write_text("configure/zan50r2/multi_download.conf", "[STATISTICS]\nPASS3 = 12\nFAIL3 = x7\nPASS4 = -5\n");
    const PassFail three = load_counters("ZAN50R2", "multi", 3);
    EXPECT_EQ(three.pass, 12);
    EXPECT_EQ(three.fail, 0);
    EXPECT_EQ(load_counters("ZAN50R2", "multi", 4).pass, 0);
    ASSERT_TRUE(save_counters("ZAN50R2", "multi", 3, {13, 2}));
    const std::string text = read_text("configure/zan50r2/multi_download.conf");
    // Keys are read in capitals above but written in small letters, so reading must not depend on
    // their case; the load below proves that the saved form is found again.
    EXPECT_NE(text.find("pass3 = 13"), std::string::npos) << text;
    EXPECT_NE(text.find("fail3 = 2"), std::string::npos) << text;
    EXPECT_EQ(load_counters("ZAN50R2", "multi", 3).fail, 2);
}

TEST(PortView, MacBoxByChipFamily) {
    // The Ethernet MAC is left unset on purpose, for the chip whose box has a place for it.
    ChipIdentity id;
    id.ZAN_MAC_AP = "025A4E000011";
    id.ZAN_MAC_STA = "025A4E000010";
    id.ZAN_MAC_BT = "025A4E000012";
    const struct {
        const char* chip;
        const char* text;
    } cases[] = {
        {"ZAN7100", "AP:  025A4E000011  STA:  025A4E000010\n"},
        {"ZAN50M1", "AP:  025A4E000011  STA:  025A4E000010\n"},
        // A MAC the driver does not have stays empty.
        {"ZAN50R2", "AP:  025A4E000011  STA:  025A4E000010\nBT:  025A4E000012  ETHERNET:  \n"},
        {"ZAN50L1", "BLE:  025A4E000010"},
    };
    // Chips differ in which addresses they show and in the line breaks. The BLE line of ZAN50L1
    // shows the STA address ending in 10, not the BT one ending in 12.
    for (const auto& c : cases) EXPECT_EQ(mac_box_text(c.chip, id), c.text) << c.chip;
}

TEST(PortView, DetectedInformationAndCrystalSnapping) {
    ChipIdentity id;
    id.flash_manufacturer_id = 0xEF;
    id.flash_device_id = 0x4016;
    id.crystal_freq = 26.3e6;
    // The ids are printed in hexadecimal and looked up for the maker, mode and size, and 26.3 MHz
    // is shown as 26.
    EXPECT_EQ(detected_info_text(id), "flash vendor:\nEFh : WB\nflash devID:\n4016h\nQUAD;4MB\ncrystal:\n26 Mhz")
        << "the size name comes from the chip table";
    // Ids that are not found keep their hexadecimal value and show N/A for the names; a crystal of
    // -1 shows N/A too.
    id.flash_manufacturer_id = 0x77; // no maker of that id
    id.flash_device_id = 0x1099;
    id.crystal_freq = -1;
    EXPECT_EQ(detected_info_text(id), "flash vendor:\n77h : N/A\nflash devID:\n1099h\nN/A;N/A\ncrystal:\nN/A Mhz");
    // A device id of -1 drops the whole flash part, even though a manufacturer id is still set.
    id.flash_device_id = -1;
    EXPECT_EQ(detected_info_text(id), "crystal:\nN/A Mhz");

    // Readings between 35 and 45 snap to 40, with both ends left as they are: 35.5 and 44.9 become
    // 40, while 35.0 and 45.0 stay. 26.3 and 28.9 snap to 26, and 24.5 shows as 24.
    const struct {
        double mhz;
        int shown;
    } crystals[] = {{40.0, 40}, {35.0, 35}, {35.5, 40}, {44.9, 40}, {45.0, 45}, {26.3, 26},
                    {25.0, 25}, {28.9, 26}, {24.5, 24}, {22.0, 22}, {52.0, 52}};
    for (const auto& c : crystals) EXPECT_EQ(crystal_mhz(c.mhz * 1e6), c.shown) << c.mhz;
}

TEST(PortChoice, ListedEntriesTypedPathsAndProblems) {
    // The second port has no ids and no texts, so its label is the bare path without empty
    // brackets.
    const std::vector<PortEntry> entries =
        port_entries({{"/dev/ttyUSB0", 0x10c4, 0xea60, "Bridge Board", "A1B2"}, {"/dev/ttyS0", -1, -1, "", ""}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "/dev/ttyUSB0  (Bridge Board, S/N A1B2)");
    EXPECT_EQ(entries[1].label, "/dev/ttyS0");
    // A label picked from the list must lead back to its device path, since the added description
    // is no part of a port's name. Text that matches no label is taken as typed, without the
    // blanks and line ends around it.
    EXPECT_EQ(port_from_box_text("/dev/ttyUSB0  (Bridge Board, S/N A1B2)", entries), "/dev/ttyUSB0");
    EXPECT_EQ(port_from_box_text("  rfc2217://bench:4001\r\n", entries), "rfc2217://bench:4001");

    const quorben::test::TempDir dir;
    write_text(dir.path() / "plain.txt", "x");
    // An existing path must be a character device, so a plain file and a directory are both turned
    // down. An rfc2217 address is judged by its form, with the scheme in either case: it needs a
    // host and a port number, and 99999 is above the highest port, 65535.
    const struct {
        std::string port;
        PortProblem problem;
    } cases[] = {
        {"", PortProblem::Empty},
        {"/dev/null", PortProblem::None}, // a character device
        {(dir.path() / "gone").string(), PortProblem::NoSuchDevice},
        {(dir.path() / "plain.txt").string(), PortProblem::NotADevice},
        {dir.path().string(), PortProblem::NotADevice},
        {"rfc2217://bench:4001", PortProblem::None},
        {"RFC2217://bench:4001", PortProblem::None},
        {"rfc2217://bench", PortProblem::BadAddress},
        {"rfc2217://:4001", PortProblem::BadAddress},
        {"rfc2217://bench:99999", PortProblem::BadAddress},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_port(c.port), c.problem) << c.port;
        // The description is empty exactly when there is no problem, so an empty text can stand
        // for a usable port.
        EXPECT_EQ(describe(c.problem, c.port).empty(), c.problem == PortProblem::None) << c.port;
    }
}

TEST(PortChoice, ClaimsKeepTwoPanelsOffOnePort) {
    const quorben::test::TempDir dir;
    // A second name for the same device, to show that claims compare what a path leads to and not
    // its spelling.
    std::filesystem::create_symlink("/dev/null", dir.path() / "by-id-link");
    PortClaims claims;
    const PortSeat one{"multi", 1}, two{"multi", 2}, three{"multi", 3};
    // claim() returns the seat that already holds the port, and nothing when the claim succeeds,
    // so false is the good result here.
    EXPECT_FALSE(claims.claim(one, "/dev/null"));
    EXPECT_FALSE(claims.claim(one, "/dev/null")) << "a panel may claim its own port again";
    EXPECT_EQ(claims.claim(two, (dir.path() / "by-id-link").string()), one) << "a link names the same port";
    // The capital in Bench matters: the next claim spells the host in small letters and must still
    // meet this one.
    EXPECT_FALSE(claims.claim(two, "rfc2217://Bench:4001"));
    EXPECT_EQ(claims.claim(three, "rfc2217://bench:4001"), two);
    // Seat one gives up the device, and seat three, refused only for the other port, can take it.
    claims.release(one);
    EXPECT_FALSE(claims.claim(three, "/dev/null"));
}

// Port 1 of SPIDownload and port 1 of HSPIDownload are two panels: neither
// takes the other's port, and neither's end frees the other's.
TEST(PortChoice, PortOneOfTwoPagesAreTwoSeats) {
    PortClaims claims;
    // A seat is the page and the number together. With the number alone these two would be the
    // same seat, and the claim two lines below would pass as a panel claiming its own port again.
    const PortSeat spi{"spi", 1}, hspi{"hspi", 1};
    EXPECT_FALSE(claims.claim(spi, "/dev/null"));
    EXPECT_EQ(claims.claim(hspi, "/dev/null"), spi);
    EXPECT_FALSE(claims.claim(hspi, "/dev/zero"));
    // Frees /dev/zero, the port that the hspi seat holds, and must leave /dev/null with spi.
    claims.release(hspi);
    EXPECT_EQ(claims.claim(hspi, "/dev/null"), spi) << "the other page's end released nothing of SPIDownload";
}

struct NoteCase {
    const char* what;
    FailureReport failure;
    const char* note;
};

// Builds a failure from its parts; the address and the phase may be left out, as many failures
// know neither.
FailureReport report(std::string numbered, std::string message, std::vector<std::string> causes, bool no_answer,
                     std::optional<std::uint32_t> address = std::nullopt, std::string phase = {}) {
    FailureReport r;
    r.numbered = std::move(numbered);
    r.message = std::move(message);
    r.causes = std::move(causes);
    r.no_answer = no_answer;
    r.address = address;
    r.phase = std::move(phase);
    return r;
}

// The numbered message carries carriage returns and a tip after its first line. A note must keep
// only the part before them.
const std::string kDownloadBox = "8-download data fail\r\r Tips:\r Maybe communication instability caused this error, "
                                 "you can try to reduce the baud rate of download.";

class FailureNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(FailureNote, NamesTheNumberedMessageAndItsCauseInTheOperatorsFiles) {
    // Two images share the name app.bin, so a working copy called 2_app.bin can be told apart only
    // by its number, the image's place in this list counted from one.
    const std::vector<std::string> images{"/home/line/fw/boot.bin", "/home/line/fw/app.bin",
                                          "/home/line/other/app.bin"};
    const std::string note = failure_note(GetParam().failure, images);
    EXPECT_EQ(note, GetParam().note);
    // These hold for each case whatever its text: no working folder, no function name and no
    // carriage return may reach the operator.
    EXPECT_EQ(note.find("dl_temp"), std::string::npos);
    EXPECT_EQ(note.find("Chip flash download error"), std::string::npos) << "no function name";
    EXPECT_EQ(note.find('\r'), std::string::npos);
}

// A silent chip is told by its address, in place of the timeout's own words. Otherwise the cause
// follows the numbered message without its final full stop, then the phase if there is no cause,
// and the message alone if there is neither. Paths of working copies become the operator's own:
// boot.bin_rep leads back to boot.bin, and a copy of no listed image keeps only its file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureNote,
    ::testing::Values(
        NoteCase{"chip silent mid-write",
                 report(kDownloadBox, "ZAN50R2 Chip flash download error zan  write.",
                        {"Timed out after 3 s waiting for the answer to FLASH_DEFL_DATA"}, true, 0x67fe0, "write"),
                 "8-download data fail: the chip stopped answering at 0x67fe0"},
        NoteCase{"wrong digest",
                 report("19-verify md5 check fail", "ZAN7100 MD5 check error verify.",
                        {"flash digest of app.bin differs at 0x40000."}, false, 0x40000, "verify"),
                 "19-verify md5 check fail: flash digest of app.bin differs at 0x40000"},
        NoteCase{"working copy of a boot loader",
                 report("17-write process fail", "read failed",
                        {"cannot read dl_temp/run-12/spi/_temp_by_dltool/downloadPanel3/boot.bin_rep: gone"}, false),
                 "17-write process fail: cannot read /home/line/fw/boot.bin: gone"},
        NoteCase{"second image of one name",
                 report("17-write process fail", "read failed",
                        {"'dl_temp/run-12/multi/bin_tmp/downloadPanel1/2_app.bin' is short"}, false),
                 "17-write process fail: '/home/line/fw/app.bin' is short"},
        NoteCase{"copy of no listed image",
                 report("17-write process fail", "x", {"open dl_temp/r/x/y/z.bin failed"}, false),
                 "17-write process fail: open z.bin failed"},
        NoteCase{"only the phase known", report("6-flash id fail\r\r ", "m", {}, false, std::nullopt, "check"),
                 "6-flash id fail: it failed in the check"},
        NoteCase{"nothing beneath", report("2-sync fail", "ZAN7100 Chip sync error connect.", {}, false),
                 "2-sync fail"},
        NoteCase{"no numbered message", report("", "stop progress", {}, false), "stop progress"}),
    [](const ::testing::TestParamInfo<NoteCase>& param_info) {
        // GoogleTest takes only letters, digits and underscores in a case name, so "chip silent
        // mid-write" becomes chip_silent_mid_write.
        std::string name;
        // The cast keeps isalnum defined, since it must not be given a negative char.
        for (const char c : std::string(param_info.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

} // namespace
} // namespace quorben::workspace
