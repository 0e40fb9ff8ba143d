// The chip information page's logic (ChipInfoTool and its actions) through
// the real link library against quorben-vchip processes on pseudo-terminals.
#include "tools_fixture.h"

#include "tools/chip_actions.h"

#include <csignal>
#include <regex>

namespace quorben::test {
namespace {

using namespace std::chrono_literals;
using tools::ToolAction;

constexpr const char* kMacArg = "02:51:0B:EE:71:0C";
// The same address as kMacArg in the form the tool prints: lower case, no colons. Dump file names
// start with it too.
constexpr const char* kMacText = "02510bee710c";

// The lambda keeps its own copy of the port name, so the setup doesn't depend on the chip object
// for it.
tools::ActionSetup setup_for(const ToolChip& chip, std::uint32_t baud = 115200) {
    tools::ActionSetup s;
    s.connect.port_choice = [port = chip.port(), baud] { return tools::PortChoice{port, baud}; };
    return s;
}

// Builds an expected log in which each line has level Info, so one warning or error in the real
// log breaks the comparison.
std::vector<Line> info_lines(std::initializer_list<std::string> texts) {
    std::vector<Line> out;
    for (const auto& t : texts) out.push_back({LineLevel::Info, t});
    return out;
}

TEST(ChipTools, ChipInfoOfEachGeneration) {
    const struct {
        const char* model;
        std::vector<std::string> extra;
        std::uint32_t baud;
        std::vector<Line> lines;
        // Empty means the chip has no security facts at all, which differs from a summary with all
        // flags off: the ZAN7100 row expects the first, the ZAN50R2 row the second.
        std::optional<tools::SecuritySummary> security;
    } cases[] = {
        {"ZAN7100",
         {},
         115200,
         info_lines({"chip sync ...", "Chip is ZAN7100", "Features: first generation", "Crystal is 26MHz",
                     std::string("MAC: ") + kMacText, "Manufacturer: ef", "Device: 4016", "Status value: 0x0000",
                     "Detected flash size: 4MB"}),
         std::nullopt},
        {"ZAN50R2",
         {},
         921600,
         info_lines({"chip sync ...", "Chip is ZAN50-R2",
                     "Features: second generation, secure boot, flash encryption, ROM baud change", "Crystal is 40MHz",
                     std::string("MAC: ") + kMacText, "Manufacturer: c8", "Device: 4016", "Status value: 0x0000",
                     "Detected flash size: 4MB", "Flash encryption: off", "Secure boot: off", "Download disabled: no",
                     "Secure download mode: off"}),
         tools::SecuritySummary{}},
        {"ZAN50M1",
         {"--already-secured"},
         115200,
         info_lines({"chip sync ...", "Chip is ZAN50-M1",
                     "Features: second generation, secure boot, flash encryption, ROM baud change", "Crystal is 40MHz",
                     std::string("MAC: ") + kMacText, "Manufacturer: c8", "Device: 4016", "Status value: 0x0000",
                     "Detected flash size: 4MB", "Flash encryption: on", "Secure boot: on", "Download disabled: no",
                     "Secure download mode: off"}),
         tools::SecuritySummary{true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ToolChip chip(c.model, kMacArg, false, c.extra);
        // The action is called directly on this thread, so the view needs no tool to drain.
        RecordingView view;
        const auto facts = tools::chip_info_action(setup_for(chip, c.baud), view, true);
        ASSERT_TRUE(facts);
        // Compares the whole log in order, so a missing, extra or moved line fails as well as a
        // changed one.
        EXPECT_EQ(view.lines(), c.lines);
        EXPECT_EQ(facts->mac, kMacText);
        // Must stop the test on a mismatch, since the lines below read facts->security whenever
        // the row has a summary.
        ASSERT_EQ(facts->security.has_value(), c.security.has_value());
        if (c.security) {
            // Just two of the four flags are compared as values; the other two are covered by
            // their text lines in the log above.
            EXPECT_EQ(facts->security->flash_encryption, c.security->flash_encryption);
            EXPECT_EQ(facts->security->secure_boot, c.security->secure_boot);
        }
    }
}

TEST(ChipTools, ChipInfoStopsOnAChipInSecureDownloadMode) {
    ToolChip chip("ZAN50R2", kMacArg, false, {"--secure-download-mode"});
    RecordingView view;
    // No facts come back at all, not even partly filled ones, although the chip's model is known
    // by then.
    EXPECT_FALSE(tools::chip_info_action(setup_for(chip), view, true));
    EXPECT_TRUE(view.has({LineLevel::Error, "WARNING: Stub loader is not supported in Secure Download Mode"}));
    EXPECT_EQ(view.lines().back(), (Line{LineLevel::Error, "Chip is ZAN50-R2 in Secure Download Mode"}));
}

// Name of a dump: MAC, the texts as typed, local time, extension.
void expect_dump_name(const fs::path& file, const std::string& middle, const char* ext) {
    // With middle "0x1000_0x100" the name is the MAC, those texts, eight digits, six digits and
    // the extension, joined by underscores; an empty middle drops its underscore too. The
    // backslash at the end escapes the dot, so ext has to begin with one.
    const std::regex name(std::string(kMacText) + "_" + (middle.empty() ? "" : middle + "_") + "[0-9]{8}_[0-9]{6}\\" +
                          ext);
    EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
}

TEST(ChipTools, ReadFlashDumpsTheRegionByteForByte) {
    ToolChip chip("ZAN7100", kMacArg);
    InWorkFolder work;
    // The tool doesn't make this folder itself; without it the read is refused, as the next test
    // shows.
    fs::create_directory(work.path() / "flash_dump");
    RecordingView view;
    // Declared after the folder and the view, so it is destroyed before both of them.
    tools::ChipInfoTool tool("ZAN7100", view);
    // The tool's workers queue their view calls. Without this link the waits below would just
    // sleep, and the calls would never be delivered.
    view.drains_from(tool);
    tool.set_port(chip.port());
    // The second row shows that digits without a prefix are hexadecimal: "100" reads 256 bytes,
    // not 100. In the third, 0x30123 is 196608 + 291 = 196899 bytes.
    const struct {
        const char* address;
        const char* size;
        std::size_t offset;
        std::size_t len;
        const char* pass;
    } reads[] = {
        {"0x1000", "0x100", 0x1000, 0x100, "Read 256 bytes at 0x00001000 in "},
        {"1000", "100", 0x1000, 0x100, "Read 256 bytes at 0x00001000 in "},
        // Several blocks of the stub's stream, neither end aligned.
        {"0x12345", "0x30123", 0x12345, 0x30123, "Read 196899 bytes at 0x00012345 in "},
    };
    // The view's count of ended actions is never reset, so the test has to wait for a running
    // total and not for 1 each time.
    int ended = 0;
    for (const auto& r : reads) {
        SCOPED_TRACE(r.address);
        // Clears the previous dump so that exactly one file is expected below. The list is
        // complete before the first removal, so no folder is changed while it is being walked.
        for (const auto& f : work.files_in("flash_dump")) fs::remove(f);
        tool.set_read_texts(r.address, r.size);
        tool.press(ToolAction::ReadFlash);
        ASSERT_TRUE(view.wait_ended(++ended));
        const auto lines = view.lines();
        // Guards the indexed and last-line checks that follow.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], (Line{LineLevel::Info, "start read flash...please wait"}));
        EXPECT_EQ(lines[1], (Line{LineLevel::Info, std::string("read flash address: ") + r.address}));
        EXPECT_EQ(lines.back().level, LineLevel::Pass) << lines.back();
        // Only the start is compared, because the text that follows "in " isn't fixed.
        EXPECT_TRUE(lines.back().text.starts_with(r.pass)) << lines.back();
        // The last progress line must reach the full length, shown as done equal to total.
        EXPECT_TRUE(view.has({LineLevel::Info, tools::progress_text(r.len, r.len)}));
        const auto files = work.files_in("flash_dump");
        ASSERT_EQ(files.size(), 1u);
        // The name holds the texts as typed, so the second row gives "1000_100" and not the "0x"
        // form.
        expect_dump_name(files[0], std::string(r.address) + "_" + r.size, ".bin");
        EXPECT_EQ(read_file(files[0]), chip.region(r.offset, r.len));
    }
    EXPECT_EQ(view.disables(), ended);
    // One folder opening for each finished read, none missing and none doubled.
    EXPECT_EQ(view.folders(), std::vector<std::string>(ended, "flash_dump"));
    EXPECT_EQ(view.view_threads(), std::set<std::thread::id>{std::this_thread::get_id()})
        << "the workers queue the view's calls; only the owner's drain makes them";
}

TEST(ChipTools, ReadFlashRefusesWhatCannotBeRead) {
    ToolChip chip("ZAN50R2", kMacArg);
    InWorkFolder work;
    RecordingView view;
    tools::ChipInfoTool tool("ZAN50R2", view);
    view.drains_from(tool);
    tool.set_port(chip.port());
    // The rows run from faults in the text alone to one that needs the chip. In the last, 0x3fff00
    // + 0x200 = 0x400100, which is 0x100 past the end of a 4MB flash.
    const struct {
        const char* address;
        const char* size;
        bool make_folder;
        Line last;
        // Tells whether the refusal may come after a connection. Only the last row needs one,
        // since the flash size has to be read from the chip.
        bool connects;
    } cases[] = {
        {"0x10g0", "0x100", true, {LineLevel::Error, "read flash address invalid"}, false},
        {"-0x10", "0x100", true, {LineLevel::Error, "read flash address invalid"}, false},
        {"0x1000", "", true, {LineLevel::Error, "read flash size invalid"}, false},
        {"0x1000", "0x0", true, {LineLevel::Error, "read flash size invalid"}, false},
        {"0x1000", "0x100", false, {LineLevel::Error, ""}, false},
        {"0x3fff00",
         "0x200",
         true,
         {LineLevel::Error, "read flash region 0x003fff00 + 0x200 goes past the end of the 4MB flash (0x400000 bytes)"},
         true},
    };
    int ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.size);
        if (c.make_folder)
            fs::create_directories(work.path() / "flash_dump");
        else
            fs::remove_all(work.path() / "flash_dump");
        tool.set_read_texts(c.address, c.size);
        tool.press(ToolAction::ReadFlash);
        ASSERT_TRUE(view.wait_ended(++ended));
        const auto lines = view.lines();
        // An empty text marks the missing-folder row, where the message is matched by a part of it
        // and not as a whole.
        if (c.last.text.empty())
            EXPECT_NE(lines.back().text.find("\"flash_dump\" does not exist"), std::string::npos) << lines.back();
        else
            EXPECT_EQ(lines.back(), c.last);
        EXPECT_EQ(view.has({LineLevel::Info, "chip sync ..."}), c.connects);
        // Also holds for the missing folder, for which files_in returns an empty list.
        EXPECT_TRUE(work.files_in("flash_dump").empty());
    }
}

// The chip goes mid-read: killed (its port vanishes) or removed from the
// board (silence). An error, no file, and the page takes presses again.
TEST(ChipTools, ChipThatGoesMidReadLeavesNoDump) {
    for (const int sig : {SIGKILL, SIGUSR1}) {
        SCOPED_TRACE(sig);
        ToolChip chip("ZAN50R2", kMacArg, true);
        InWorkFolder work;
        fs::create_directory(work.path() / "flash_dump");
        RecordingView view;
        tools::ChipInfoTool tool("ZAN50R2", view);
        view.drains_from(tool);
        tool.set_port(chip.port());
        tool.set_baud(921600);
        // A read of 1 MB leaves room to press again and to stop the chip before the transfer is
        // over.
        tool.set_read_texts("0x0", "0x100000");
        tool.press(ToolAction::ReadFlash);
        // 0x10000 of 0x100000 bytes is a sixteenth of the read, so data is already flowing when
        // the chip goes, with most of it still to come.
        ASSERT_TRUE(view.wait_progress(0x10000)) << testing::PrintToString(view.lines());
        tool.press(ToolAction::ReadFlash);
        // The second press clears the log and adds one refusal. No progress line can slip in
        // between, since queued calls reach the view only when a wait drains the tool.
        EXPECT_EQ(view.lines(), std::vector<Line>{(Line{LineLevel::Error, "read flash running\xEF\xBC\x81"})});
        chip.chip.signal(sig);
        ASSERT_TRUE(view.wait_ended(1));
        const auto lines = view.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, LineLevel::Error) << lines.back();
        // Makes sure the read didn't finish before the signal took effect, in which case the loss
        // would not have been tested.
        EXPECT_FALSE(view.has({LineLevel::Info, tools::progress_text(0x100000, 0x100000)}));
        EXPECT_TRUE(work.files_in("flash_dump").empty());
        // The folder is opened only for a dump that exists, so a failed read must leave this list
        // empty.
        EXPECT_TRUE(view.folders().empty());
        EXPECT_FALSE(tool.busy(ToolAction::ReadFlash));
    }
}

// The page's dump of a chip that holds a key without its read protection:
// the key is there, its bytes are not.
TEST(ChipTools, ReadEfuseDumpNamesAKeyButNeverHoldsItsBytes) {
    ToolChip chip("ZAN50R2", kMacArg);
    // Powers the chip off and on again, so it has to be done before the tool connects.
    chip.burn_unprotected_key("BLOCK5", {{"KEY_PURPOSE_1", 4}}, key_block_text());
    InWorkFolder work;
    fs::create_directory(work.path() / "efuse_dump");
    RecordingView view;
    tools::ChipInfoTool tool("ZAN50R2", view);
    view.drains_from(tool);
    tool.set_port(chip.port());
    tool.press(ToolAction::ReadEfuse);
    ASSERT_TRUE(view.wait_ended(1));
    const auto files = work.files_in("efuse_dump");
    ASSERT_EQ(files.size(), 1u);
    const std::string summary = read_text(files[0]);
    // The two lines are matched as one piece, which ties the "key present" note to BLOCK5 and not
    // to some other block.
    EXPECT_NE(summary.find("BLOCK5 (BLOCK_KEY1): key block 1, readable, writeable\n"
                           "    key present, purpose XTS_AES_128_KEY (bytes not shown)\n"),
              std::string::npos)
        << summary;
    // The counterpart: a block without a key must be called empty, so the note above can't be a
    // fixed text.
    EXPECT_NE(summary.find("BLOCK4 (BLOCK_KEY0): key block 0, readable, writeable\n    empty\n"), std::string::npos)
        << summary;
    // 23 characters are the first eight key bytes: 16 digits and 7 spaces. Searching for a part
    // also catches a key that is broken over several lines.
    EXPECT_EQ(summary.find(key_block_text().substr(0, 23)), std::string::npos) << summary;
    // The log is a second way out for the bytes, so it is searched as well as the file.
    for (const Line& line : view.lines()) EXPECT_EQ(line.text.find(key_block_text().substr(0, 23)), std::string::npos);
}

TEST(ChipTools, ReadEfuseSavesTheSummary) {
    ToolChip chip("ZAN50R2", kMacArg);
    InWorkFolder work;
    fs::create_directory(work.path() / "efuse_dump");
    RecordingView view;
    tools::ChipInfoTool tool("ZAN50R2", view);
    view.drains_from(tool);
    tool.set_port(chip.port());
    tool.press(ToolAction::ReadEfuse);
    ASSERT_TRUE(view.wait_ended(1));
    EXPECT_EQ(view.lines().back(), (Line{LineLevel::Info, "dump efuse done ..."}));
    const auto files = work.files_in("efuse_dump");
    ASSERT_EQ(files.size(), 1u);
    // No texts are typed for an eFuse dump, so the name goes straight from the MAC to the time.
    expect_dump_name(files[0], "", ".txt");
    const std::string summary = read_text(files[0]);
    EXPECT_NE(summary.find("ZAN50-R2 eFuse summary"), std::string::npos) << summary;
    EXPECT_NE(summary.find("02:51:0b:ee:71:0c (CRC OK)"), std::string::npos) << summary;
    EXPECT_EQ(view.folders(), std::vector<std::string>{"efuse_dump"});

    // No chip behind the port: the connection's failure, then the verdict; no file.
    tool.set_port(tools::port_from_text(" /dev/quorben-no-such-port\r\n"));
    tool.press(ToolAction::ReadEfuse);
    ASSERT_TRUE(view.wait_ended(2));
    const auto lines = view.lines();
    // The indexes below need all four lines, so a different count has to end the test here.
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], (Line{LineLevel::Info, "chip sync ..."}));
    EXPECT_EQ(lines[2].level, LineLevel::Error);
    EXPECT_NE(lines[2].text.find("/dev/quorben-no-such-port"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], (Line{LineLevel::Error, "sync device fail ..."}));
    // Still the one file of the first press: the failed read neither added a dump nor removed the
    // earlier one.
    EXPECT_EQ(work.files_in("efuse_dump").size(), 1u);
}

} // namespace
} // namespace quorben::test
