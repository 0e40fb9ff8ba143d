// Every failure's summary names its cause: the number and text fit what
// went wrong, in the operator's words, never advice that points elsewhere.
#include "cli_run.h"
#include "temp_dir.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row sets up one virtual chip, one download command and the failure text expected from it.
// The test writes the images and the optional settings file, starts the chip, then runs the CLI
// against the chip's port, since the port is known only once the chip exists. It takes the last
// summary or error event from the JSON output and searches that, the console text and the chip's
// flash for what the row asks. Rows are filled in by position, so a new field in the middle shifts
// the values of every row below.
struct FailureText {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // letters and digits.
    const char* name;
    std::string model;                  // of the virtual chip
    std::vector<std::string> chip_args; // "--rfc2217" puts it on RFC 2217
    // Also picks the folder of the settings file. It differs from `model` only in the row about a
    // wrong chip model.
    std::string cli_chip;               // the model the command asks for
    // Left empty, no settings file is written.
    std::string panel_conf;             // the development page's settings file
    // Each entry is a file name and a flash address, as in app.bin@0x10000, and is passed on
    // unchanged after its own --image.
    std::vector<std::string> images;    // of boot.bin, app.bin, huge.bin (sparse, 300 MiB)
    std::vector<std::string> cli_args;
    bool kill_chip_at_sync = false; // the chip's process dies once the port reports ZAN_DL_SYNC
    // The rows expect 2 for a refused setting or image, 3 for a chip of another model, 1 for a
    // download that failed and 0 for one that recovered.
    int status = 1;
    // A substring, looked for in the message joined with its details; empty skips the check.
    std::string message_has; // in the summary's message (or the refusal's)
    std::string output_has;  // anywhere on the console
    // Needs a chip that can still be read after the run, so the row that kills its chip leaves
    // this false.
    bool boot_region_untouched = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its reports
// instead of the raw bytes of the struct.
void PrintTo(const FailureText& c, std::ostream* out) { *out << c.name; }

// Lowercases the model for the settings path, so ZAN50M1 gives zan50m1. The cast to unsigned char
// matters because std::tolower is undefined for negative values, which a plain char can hold.
std::string folder_of(std::string model) {
    for (char& ch : model) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return model;
}

// GoogleTest builds a new fixture for each row, so no row sees the images or settings of another.
class FailureTexts : public ::testing::TestWithParam<FailureText> {
protected:
    fs::path work() const { return tmp_.path() / "work"; }
    TempDir tmp_;
};

TEST_P(FailureTexts, SummaryNamesTheCause) {
    const FailureText& c = GetParam();
    fs::create_directories(work());
    // Neither the 0xE9 at the front nor the 0x11 fill equals 0xFF, the value expected of untouched
    // flash, so a boot.bin written at address 0 shows up in the last check of the test.
    std::vector<std::uint8_t> boot(0x2000, 0x11);
    boot[0] = 0xE9;
    write_file(work() / "boot.bin", boot);
    // The size matters to one row: placed at 0x200000, these 0x4000 bytes end at 0x204000, so
    // their last four bytes start at 0x203ffc, the address that row expects in the output.
    write_file(work() / "app.bin", std::vector<std::uint8_t>(0x4000, 0x22));
    { std::ofstream huge(work() / "huge.bin", std::ios::binary); }
    // resize_file fails on a missing file, so the stream above creates it first and is closed by
    // its own block. Growing the file adds zeros without writing them, which keeps 300 MiB cheap
    // on file systems with sparse files. The size exceeds the 256 MiB limit named in the last row.
    fs::resize_file(work() / "huge.bin", 300ull * 1024 * 1024);
    // The folder follows the model the command asks for, not the one the virtual chip plays.
    if (!c.panel_conf.empty())
        write_text(work() / "configure" / folder_of(c.cli_chip) / "spi_download.conf", c.panel_conf);

    ChipOptions chip_options;
    for (const std::string& a : c.chip_args) {
        // This entry is consumed here to choose the wire; the others reach the virtual chip as its
        // own arguments.
        if (a == "--rfc2217")
            chip_options.wire = Wire::Rfc2217;
        else
            chip_options.extra.push_back(a);
    }
    auto chip = std::make_unique<VirtualChip>(c.model, std::move(chip_options));

    // The --json option is what the checks below depend on: they read the result from JSON lines
    // on standard output.
    std::vector<std::string> args{"download", "--workdir", work().string(), "--chip",
                                  c.cli_chip, "--port",    chip->port(),    "--json"};
    for (const std::string& i : c.images) args.insert(args.end(), {"--image", i});
    args.insert(args.end(), c.cli_args.begin(), c.cli_args.end());
    // The process runs alongside the test, which lets the chip be killed in the middle of a
    // download.
    CliProcess p(args, tmp_.path());
    if (c.kill_chip_at_sync) {
        // An assertion, so a run that never reports the sync ends the test here rather than being
        // judged as if its port had been lost at that point.
        ASSERT_TRUE(wait_for_sync(p, 1)) << p.output_so_far();
        // SIGKILL cannot be caught, so the chip's process gets no chance to say goodbye to the
        // CLI.
        chip->signal(SIGKILL);
    }
    const CliResult r = p.wait(120s);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;

    // Starts as JSON null and stays null when no matching event is printed. A later event replaces
    // an earlier one, so the final word of the run is judged.
    nlohmann::json last; // the summary, or the refusal of a bad input
    for (const std::string& line : r.out_lines()) {
        // Lines that are not JSON are passed over, because parse would throw on them.
        if (!nlohmann::json::accept(line)) continue;
        const auto j = nlohmann::json::parse(line);
        if (j.value("event", "") == "summary" || j.value("event", "") == "error") last = j;
    }
    // Must stop the test: indexing a null value with a key would quietly turn it into an object
    // without a message.
    ASSERT_FALSE(last.is_null()) << r.out << r.err;
    const std::string message = last["message"].is_string() ? last["message"].get<std::string>() : "";
    // A refusal names its number in `message` and the cause in its details.
    std::string said = message;
    // With the message "A" and the details "B" and "C", the searched text becomes "A; B; C".
    // Details that are not strings are left out.
    if (last.contains("details") && last["details"].is_array())
        for (const auto& d : last["details"])
            if (d.is_string()) said += "; " + d.get<std::string>();
    if (!c.message_has.empty()) {
        EXPECT_NE(said.find(c.message_has), std::string::npos) << last.dump();
    }
    // Holds for every row, since none of these causes is cured by another baud rate or by the
    // strapping pins. Only the message is searched here, not the details.
    EXPECT_EQ(message.find("baud rate"), std::string::npos) << last.dump();
    EXPECT_EQ(message.find("strapping"), std::string::npos) << last.dump();
    if (!c.output_has.empty()) {
        EXPECT_NE((r.out + r.err).find(c.output_has), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ((r.out + r.err).find("is stub and send flash finish"), std::string::npos);
    // Read after the CLI has ended. In the row with a flash smaller than its ID, boot.bin comes
    // first at address 0 and app.bin is the one that does not fit, so 0xFF here shows that the
    // failure came before the first image was written.
    if (c.boot_region_untouched) {
        const auto flash = chip->flash(0, 16);
        EXPECT_EQ(flash, std::vector<std::uint8_t>(16, 0xFF)) << "the boot loader was written before the failure";
    }
}

// Two pairs of rows are best read together. One lost security answer must be survived with status
// 0, while nine exhaust the attempts and the output reports 3 losses. The wrong model is given a 4
// second limit, yet the message must name the ZAN50 found. In the small flash row, 1MB ends at
// 0x100000, well below app.bin at 0x200000.
INSTANTIATE_TEST_SUITE_P(Rows, FailureTexts,
                         ::testing::Values(FailureText{"PortLostInTheDownloadModeProbe",
                                                       "ZAN50M1",
                                                       {"--rfc2217"},
                                                       "ZAN50M1",
                                                       "",
                                                       {"app.bin@0x10000"},
                                                       {},
                                                       true,
                                                       1,
                                                       "1-serial port fail",
                                                       "",
                                                       false},
                                           FailureText{"FlashSizeNotASize",
                                                       "ZAN7100",
                                                       {},
                                                       "ZAN7100",
                                                       "[ZANTOOL_PARAM]\nflash_size = abc\n",
                                                       {"app.bin@0x10000"},
                                                       {},
                                                       false,
                                                       2,
                                                       "flash_size = abc",
                                                       "",
                                                       true},
                                           FailureText{"FlashSizeZero",
                                                       "ZAN7100",
                                                       {},
                                                       "ZAN7100",
                                                       "[ZANTOOL_PARAM]\nflash_size = 0\n",
                                                       {"app.bin@0x10000"},
                                                       {},
                                                       false,
                                                       2,
                                                       "flash_size = 0",
                                                       "",
                                                       true},
                                           FailureText{"FlashSizeNegative",
                                                       "ZAN7100",
                                                       {},
                                                       "ZAN7100",
                                                       "[ZANTOOL_PARAM]\nflash_size = -1MB\n",
                                                       {"app.bin@0x10000"},
                                                       {},
                                                       false,
                                                       2,
                                                       "flash_size = -1MB",
                                                       "",
                                                       true},
                                           FailureText{"FlashSmallerThanItsId",
                                                       "ZAN7100",
                                                       {"--flash-id", "0x1640EF", "--flash-size", "1MB"},
                                                       "ZAN7100",
                                                       "",
                                                       {"boot.bin@0x0", "app.bin@0x200000"},
                                                       {},
                                                       false,
                                                       1,
                                                       "17-write process fail",
                                                       "the flash refused the address 0x00203ffc",
                                                       true},
                                           FailureText{"WrongChipModelWithATimeLimit",
                                                       "ZAN50",
                                                       {},
                                                       "ZAN7100",
                                                       "",
                                                       {"app.bin@0x10000"},
                                                       {"--timeout", "4"},
                                                       false,
                                                       3,
                                                       "this is a ZAN50",
                                                       "",
                                                       true},
                                           FailureText{"LostSecurityAnswerAskedAgain",
                                                       "ZAN50M1",
                                                       {"--fault", "lose-security-info:1"},
                                                       "ZAN50M1",
                                                       "",
                                                       {"app.bin@0x10000"},
                                                       {"--baud", "115200"},
                                                       false,
                                                       0,
                                                       "",
                                                       "",
                                                       false},
                                           FailureText{"SecurityAnswersKeptLost",
                                                       "ZAN50M1",
                                                       {"--fault", "lose-security-info:9"},
                                                       "ZAN50M1",
                                                       "",
                                                       {"app.bin@0x10000"},
                                                       {"--baud", "115200"},
                                                       false,
                                                       1,
                                                       "17-write process fail",
                                                       "the chip's answer to GetSecurityInfo was lost 3 times",
                                                       true},
                                           FailureText{"ChipRemovedDuringTheEfuseRead",
                                                       "ZAN50M1",
                                                       {"--fault", "efuse-removed-after:3"},
                                                       "ZAN50M1",
                                                       "",
                                                       {"app.bin@0x10000"},
                                                       {},
                                                       false,
                                                       1,
                                                       "1-serial port fail",
                                                       "stopped answering while its eFuses were read",
                                                       true},
                                           FailureText{"ImageOver256MiB",
                                                       "ZAN7100",
                                                       {},
                                                       "ZAN7100",
                                                       "",
                                                       {"huge.bin@0x0"},
                                                       {},
                                                       false,
                                                       2,
                                                       "more than the 256 MiB",
                                                       "",
                                                       true}),
                         [](const ::testing::TestParamInfo<FailureText>& row) { return std::string(row.param.name); });

} // namespace
} // namespace quorben::test
