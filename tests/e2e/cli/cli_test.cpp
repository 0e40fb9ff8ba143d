// quorben-cli against virtual chips, each its own process on a pseudo-terminal.
#include "app/tool_version.h"
#include "cli_run.h"
#include "silent_port.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Firmware-like bytes: compressible but not trivially.
Bytes firmware(std::size_t size, std::uint32_t seed, std::uint8_t b2 = 0x02, std::uint8_t b3 = 0x20) {
    // The standard fixes the sequence of mt19937 for a seed, so a test can call this again with
    // the same arguments to get the expected bytes instead of keeping them.
    std::mt19937 rng(seed);
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = (i % 7 == 0) ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i / 64);
    // The first four bytes are overwritten last, so they do not depend on the seed. The defaults
    // of bytes 2 and 3 differ from what the patching test expects in flash, which makes a missing
    // patch visible.
    if (size >= 4) {
        b[0] = 0xE9;
        b[1] = 0x03;
        b[2] = b2;
        b[3] = b3;
    }
    return b;
}

// The mask keeps the result at two digits, so the MAC stays well formed: 20 gives "14" and 256
// gives "00".
std::string fmt_hex(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", n & 0xFF);
    return buf;
}
// The colon form is what a virtual chip is given; mac_text is the same address as it appears in
// log file names, the JSON summary and mac.csv. The number n links the two, so chip 7 is looked up
// as 025A4E000007.
std::string mac_arg(int n) { return "02:5A:4E:00:00:" + fmt_hex(n); }
std::string mac_text(int n) { return "025A4E0000" + fmt_hex(n); }

// Gives each test its own temporary folder. The tool works in the "work" folder below it, while
// its captured output and the state folders of the chips lie beside that, so a search of the
// working folder finds only what the test and the tool put there. A test writes its settings and
// images, starts chips by number, runs the tool, then compares exit status, text and flash.
class Cli : public ::testing::Test {
protected:
    fs::path work() const { return tmp_.path() / "work"; }
    fs::path scratch() const { return tmp_.path(); }

    void SetUp() override { fs::create_directories(work()); }

    // On a pseudo-terminal; "--rfc2217" among `extra` puts it on a local RFC 2217 port instead.
    std::unique_ptr<VirtualChip> chip(int n, std::vector<std::string> extra = {}, bool pace = false) {
        // The number picks both the state folder and the MAC. flash(n) reads from that same
        // folder, so two chips of one test need different numbers.
        ChipOptions o{.pace = pace, .state = tmp_.path() / ("chip" + std::to_string(n)), .mac = mac_arg(n)};
        if (const auto rfc = std::find(extra.begin(), extra.end(), "--rfc2217"); rfc != extra.end()) {
            // The flag is an instruction to this fixture, so it is taken out before the rest is
            // passed on as the chip's own arguments.
            extra.erase(rfc);
            o.wire = Wire::Rfc2217;
        }
        o.extra = std::move(extra);
        return std::make_unique<VirtualChip>("ZAN7100", std::move(o));
    }
    Bytes flash(int n) const { return read_file(tmp_.path() / ("chip" + std::to_string(n)) / "flash.bin"); }

    CliResult cli(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
        // The working folder goes in right after the subcommand, so args must not be empty:
        // {"crc", "--chip", ...} becomes crc --workdir <work> --chip .... Tests that need another
        // folder, or no subcommand, call run_cli themselves.
        args.insert(args.begin() + 1, {"--workdir", work().string()});
        return run_cli(args, scratch(), limit);
    }

    // Files that a killed or failed run must not leave: temporaries of atomic writes.
    std::vector<fs::path> leftover_temporaries() const {
        std::vector<fs::path> found;
        // A leading dot is the only mark looked for, at any depth, so a test must not create dot
        // files of its own in the working folder.
        for (const auto& e : fs::recursive_directory_iterator(work()))
            if (e.path().filename().string().starts_with(".")) found.push_back(e.path());
        return found;
    }

    TempDir tmp_;
};

// A line that is no JSON fails the test but is left out of the result, so parse() does not throw
// and the caller can still check the other lines.
std::vector<nlohmann::json> json_lines(const CliResult& r) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : r.out_lines()) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON: " << line;
        if (nlohmann::json::accept(line)) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Follows three images from the command line into the flash of one chip, then erases the same chip
// through the same port. The flash is compared byte by byte, so a wrong patch, a wrong offset or a
// change to the operator's file shows up separately.
TEST_F(Cli, DownloadPutsPatchedWorkingCopiesIntoFlashThenEraseClearsIt) {
    // Patching on: DOUT (3) and 80MHz (code 0xF).
    write_text(work() / "configure/zan7100/spi_download.conf",
               "[FLASH_CRYSTAL]\nspicfgdis = 0\nspispeed = 3\nspimode = 3\n");
    // The size is one and a half sectors of 0x1000, so the flash byte right after the image lies
    // in a sector that the download had to touch.
    const Bytes boot = firmware(0x1800, 1, 0x02, 0x20);
    const Bytes app = firmware(0x9000, 2);
    const Bytes data = firmware(0x2003, 3); // not a multiple of 4: padded on the way
    write_file(work() / "bin/boot.bin", boot);
    write_file(work() / "bin/app.bin", app);
    write_file(work() / "bin/data.bin", data);
    auto c = chip(1);

    // The images are given out of offset order, and the offsets in three notations: with 0x, a
    // plain 0, and hex digits without a prefix.
    const CliResult r = cli({"download", "--chip", "ZAN7100", "--port", c->port(), "--baud", "460800", "--image",
                             "bin/app.bin@0x10000", "--image", "bin/boot.bin@0", "--image", "bin/data.bin@3FC000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 of 1 port(s) passed"), std::string::npos) << r.out;

    const Bytes f = flash(1);
    // This must stop the test on failure, because the iterators below reach up to 0x3FE003, just
    // under the 0x400000 bytes of a 4 MB flash.
    ASSERT_EQ(f.size(), 4u * 1024 * 1024);
    EXPECT_EQ(f[0], boot[0]);
    EXPECT_EQ(f[1], boot[1]);
    EXPECT_EQ(f[2], 0x03) << "mode DOUT";
    // Both halves of the byte changed: 0x20 in the file became 0x4F, with 4 as the size code and F
    // as the speed code.
    EXPECT_EQ(f[3], 0x4F) << "4MB size code of the first generation, 80MHz";
    // From byte 4 on the image must be untouched; the four header bytes were compared above.
    EXPECT_TRUE(std::equal(boot.begin() + 4, boot.end(), f.begin() + 4));
    EXPECT_EQ(Bytes(f.begin() + 0x10000, f.begin() + 0x10000 + static_cast<long>(app.size())), app);
    EXPECT_EQ(Bytes(f.begin() + 0x3FC000, f.begin() + 0x3FC000 + static_cast<long>(data.size())), data);
    // The first byte after the boot image still reads as erased, so nothing was written beyond the
    // file's end.
    EXPECT_EQ(f[0x1800], 0xFF);
    EXPECT_EQ(read_file(work() / "bin/boot.bin"), boot) << "the operator's file is never changed";
    EXPECT_TRUE(fs::exists(work() / ("logs/" + mac_text(1) + ".txt")));

    // The chip object is still the one from the download, so the erase meets a flash that holds
    // data. On an empty flash the check below would prove nothing.
    const CliResult e = cli({"erase", "--chip", "ZAN7100", "--port", c->port()});
    ASSERT_EQ(e.status, 0) << e.out << e.err;
    const Bytes erased = flash(1);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](auto b) { return b == 0xFF; }));
    const std::string log = [&] {
        const Bytes b = read_file(work() / ("logs/" + mac_text(1) + ".txt"));
        return std::string(b.begin(), b.end());
    }();
    EXPECT_NE(log.find("Erase button pressed"), std::string::npos) << "both jobs appended to one job log";
    EXPECT_NE(log.find("Download button pressed"), std::string::npos);
}

// Pins the JSON output that scripts read: the order of states for a passing port and the fields of
// its summary.
TEST_F(Cli, JsonLinesReportEachStateAndOneSummaryPerPort) {
    write_file(work() / "app.bin", firmware(0x3000, 4));
    auto c = chip(7);
    const CliResult r =
        cli({"download", "--chip", "ZAN7100", "--port", c->port(), "--image", "app.bin@0x1000", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = json_lines(r);
    std::vector<std::string> states;
    std::vector<nlohmann::json> summaries;
    for (const auto& j : lines) {
        if (j["event"] == "state") {
            EXPECT_EQ(j["port"], c->port());
            states.push_back(j["state"]);
        } else if (j["event"] == "summary") {
            summaries.push_back(j);
        }
    }
    ASSERT_FALSE(states.empty());
    EXPECT_NE(std::find(states.begin(), states.end(), "ZAN_DL_SYNC"), states.end());
    EXPECT_EQ(states.back(), "ZAN_DL_FINISH");
    // Comparing neighbours only allows a state to come back later, but not to be printed twice in
    // a row.
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]) << "one object per change";
    ASSERT_EQ(summaries.size(), 1u);
    const auto& s = summaries[0];
    EXPECT_EQ(s["state"], "ZAN_DL_FINISH");
    EXPECT_EQ(s["passed"], true);
    EXPECT_EQ(s["mac"], mac_text(7));
    // A port that passed has a null message. The failure test below requires a string in the same
    // field.
    EXPECT_EQ(s["message"], nullptr);
    EXPECT_EQ(s["flash_manufacturer_id"], 0xEF);
    // image_bytes is the exact file size. The count on the wire is not fixed by this test, which
    // asks only that it is above zero and the same under both names.
    EXPECT_EQ(s["image_bytes"], 0x3000);
    EXPECT_GT(s["wire_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(s["bytes_written"], s["wire_bytes"]) << "the older name stays for scripts";
    EXPECT_GE(s["seconds"].get<double>(), 0.0);
    // Nothing may follow the summary, so a script can take the last line as the result.
    EXPECT_EQ(lines.back()["event"], "summary");
}

// One process drives twenty chips at once, all recording into one mac.csv. Lost or doubled records
// and data mixed between ports would show here.
TEST_F(Cli, TwentyPortsInParallelAllPassAndEachMacIsRecordedOnce) {
    constexpr int kPorts = 20;
    write_text(work() / "configure/zan7100/multi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    write_file(work() / "boot.bin", firmware(0x1000, 5));
    write_file(work() / "app.bin", firmware(0x6000, 6));
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::vector<std::string> args{"download",   "--chip",  "ZAN7100",         "--image",
                                  "boot.bin@0", "--image", "app.bin@0x10000", "--json"};
    // The numbers 1 to 20 give MACs ending in 01 to 14 in hex, all different, so a record can be
    // traced to its chip.
    for (int n = 1; n <= kPorts; ++n) {
        chips.push_back(chip(n));
        args.push_back("--port");
        args.push_back(chips.back()->port());
    }
    // Twice the usual limit, because twenty chip processes and the tool share the machine.
    const CliResult r = cli(args, 240s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int passed = 0;
    for (const auto& j : json_lines(r))
        if (j["event"] == "summary" && j["passed"] == true) ++passed;
    EXPECT_EQ(passed, kPorts);

    const Bytes csv = read_file(work() / "configure/mac.csv");
    std::istringstream in(std::string(csv.begin(), csv.end()));
    std::set<std::string> macs_seen;
    int record_lines = 0;
    for (std::string line; std::getline(in, line);) {
        // Each line is searched for each of the twenty MACs, so the test does not depend on the
        // columns of the file.
        for (int n = 1; n <= kPorts; ++n) {
            if (line.find(mac_text(n)) != std::string::npos) {
                ++record_lines;
                EXPECT_TRUE(macs_seen.insert(mac_text(n)).second) << "recorded twice: " << line;
            }
        }
    }
    // Both counts are needed: 20 matching lines with only 19 different MACs would mean that one
    // was recorded twice and another was lost.
    EXPECT_EQ(record_lines, kPorts);
    EXPECT_EQ(macs_seen.size(), static_cast<std::size_t>(kPorts));
    for (int n = 1; n <= kPorts; ++n) {
        // The end 0x16000 is the offset 0x10000 plus the size 0x6000, and the expected bytes are
        // made again from seed 6.
        const Bytes f = flash(n);
        EXPECT_EQ(Bytes(f.begin() + 0x10000, f.begin() + 0x16000), firmware(0x6000, 6)) << "chip " << n;
    }
}

// No --image is given, so the list comes from the settings file of the single-port page. Row 4 is
// not ticked, and its missing file and unreadable offset must not stop the run.
TEST_F(Cli, DownloadOverRfc2217WithTheConfiguredImageList) {
    write_file(work() / "bin/app.bin", firmware(0x5000, 13));
    write_text(work() / "configure/zan7100/spi_download.conf",
               "[DOWNLOAD PATH]\nfile_sel3 = 1\nfile_path3 = bin/app.bin\nfile_offset3 = 0x30000\n"
               "file_sel4 = 0\nfile_path4 = missing.bin\nfile_offset4 = zz\n");
    const VirtualChip v("ZAN7100", {.wire = Wire::Rfc2217, .mac = mac_arg(50)});
    // rfind with position 0 tests for a prefix. A plain device path here would mean that the test
    // no longer covers the network port.
    ASSERT_EQ(v.port().rfind("rfc2217://", 0), 0u) << v.port();
    const CliResult r = cli({"download", "--chip", "ZAN7100", "--port", v.port()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(v.flash(0x30000, 0x5000), firmware(0x5000, 13));
}

// Input that never reaches a chip: refused before any port is touched.
TEST_F(Cli, BadImagesAndArgumentsAreRefusedUpFront) {
    // app.bin has 0x100 bytes and big.bin 0x1800. With big.bin at 0 and app.bin at 0x1000, the
    // first reaches into the sector where the second begins.
    write_file(work() / "app.bin", firmware(0x100, 7));
    write_file(work() / "big.bin", firmware(0x1800, 8));
    write_file(work() / "empty.bin", {});
    fs::create_directories(work() / "folder");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each row adds its arguments to a download command and names a piece of the expected error
    // text. 0x100000000 is one more than 32 bits can hold. app.bin@1000 collides with
    // app.bin@0x1000 because offsets are read as hex with or without the prefix. The rate of 400
    // digits and 1e400 check that an absurd number is refused like any other and quoted in short
    // form.
    const Case cases[] = {
        {{"--image", "missing.bin@0x1000"}, "no such file"},
        {{"--image", "empty.bin@0x1000"}, "file is empty"},
        {{"--image", "folder@0x1000"}, "not a regular file"},
        {{"--image", "app.bin@0x10zz"}, "is not a flash address"},
        {{"--image", "app.bin@-0x1000"}, "is not a flash address"},
        {{"--image", "app.bin@0x100000000"}, "is not a flash address"},
        {{"--image", "app.bin"}, "expected FILE@OFFSET"},
        {{"--image", "app.bin@0x1000", "--image", "app.bin@1000"}, "two images at one offset"},
        // One flash sector for both: refused here, naming both files, not after the port is opened.
        {{"--image", "app.bin@0x1000", "--image", "big.bin@0"}, "16-bin file overlap"},
        {{"--image", "app.bin@0x1000", "--image", "big.bin@0"},
         "'big.bin' (at 0x0, 6144 bytes, to 0x1800) and 'app.bin' (at 0x1000) share the flash sector at 0x1000"},
        {{"--image", "app.bin@0", "--chip", "ZAN9999"}, "unknown chip model"},
        {{"--image", "app.bin@0", "--port", "/dev/pts/quorben-none"}, "given twice"},
        {{"--image", "app.bin@0", "--load-mode", "usb"}, "ZAN7100 has no USB load mode"},
        {{"--image", "app.bin@0", "--load-mode", "serial"}, "--load-mode"},
        {{"--image", "app.bin@0", "--timeout", "-1"}, "--timeout"},
        // Only the family's rates; 1 and 50 would hang the chip.
        {{"--image", "app.bin@0", "--baud", "50"}, "--baud 50: the ZAN7100 runs at 115200, 230400"},
        {{"--image", "app.bin@0", "--baud", "1"}, "or 1500000 baud"},
        {{"--image", "app.bin@0", "--baud", "576000"}, "--baud 576000"},
        {{"--image", "app.bin@0", "--baud", std::string(400, '9')}, "--baud 999"},
        {{"--image", "app.bin@0", "--baud", "1e400"}, "--baud 1e400"},
    };
    for (const Case& c : cases) {
        // The port does not exist. If the tool tried to open it, the run would end with status 1
        // and a ZAN_DL_ state, so status 2 without a state shows that the input was refused first.
        std::vector<std::string> args{"download", "--chip", "ZAN7100", "--port", "/dev/pts/quorben-none"};
        // A case that brings its own --chip starts from a command without the default one, so that
        // the unknown model is what gets reported.
        if (std::find(c.args.begin(), c.args.end(), "--chip") != c.args.end())
            args = {"download", "--port", "/dev/pts/quorben-none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = cli(args, 30s);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("ZAN_DL_"), std::string::npos) << "no port was started: " << r.out;
        // Short, whatever was typed.
        EXPECT_LT(r.err.size(), 600u) << r.err;
        // With --json the same error is one JSON object on standard output.
        args.push_back("--json");
        const CliResult j = cli(args, 30s);
        EXPECT_EQ(j.status, 2) << j.out << j.err;
        const auto lines = json_lines(j);
        ASSERT_EQ(lines.size(), 1u) << j.out;
        EXPECT_EQ(lines[0]["event"], "error");
        // The text may stand in the message or in one of the details, so both are joined before
        // the search.
        std::string said = lines[0]["message"];
        for (const auto& d : lines[0]["details"]) said += "\n" + d.get<std::string>();
        EXPECT_NE(said.find(c.message), std::string::npos) << lines[0];
    }
    // The port name "x" is no device path either, yet the output must still be a single error
    // object.
    const CliResult j = cli({"download", "--chip", "ZAN7100", "--port", "x", "--image", "missing.bin@0", "--json"});
    EXPECT_EQ(j.status, 2);
    const auto lines = json_lines(j);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "error");
}

// Input that a chip (or its port) turns down: each port ends in its state and message.
TEST_F(Cli, FailuresEndInTheirStateAndMessageNeverInSuccess) {
    write_file(work() / "big.bin", firmware(0x1800, 8));
    write_file(work() / "app.bin", firmware(0x4000, 9));
    write_file(work() / "huge.bin", firmware(0x40000, 10));
    // The protected range runs from 0xe000 up to 0x11000. The cases that are not about protection
    // write at 0x20000 or above, so they stay clear of it.
    write_text(work() / "configure/zan7100/utility.conf",
               "[SECTOR_PROTECT]\nsector_protect_enable = True\nsector_protect_start = 0xe000\n"
               "sector_protect_size = 0x3000\n");
    struct Case {
        std::string name;
        std::vector<std::string> chip_args; // empty: no chip, a port that does not exist
        std::vector<std::string> images;
        std::string state;
        std::string message; // numbered message, empty when the state alone reports it
    };
    // app.bin is 0x4000 bytes long: at 0xd000 it ends at 0x11000 and covers the protected range,
    // and at 0x3FE000 it would end at 0x402000, beyond the 4 MB flash. A single "-" asks for a
    // chip without extra arguments, since an empty list already means no chip at all. huge.bin has
    // 262144 bytes, which gives the vanishing chip a long write to break off.
    const Case cases[] = {
        {"no such port", {}, {"app.bin@0x20000"}, "ZAN_DL_CONNECT_ERROR", "1-serial port fail"},
        {"protected sectors", {"-"}, {"app.bin@0xd000"}, "ZAN_DL_DOWNLOAD_ERROR", "16-bin file overlap"},
        {"past the flash end", {"-"}, {"app.bin@0x3FE000"}, "ZAN_DL_DOWNLOAD_ERROR", ""},
        {"wrong digest",
         {"--fault", "bad-md5"},
         {"app.bin@0x20000"},
         "ZAN_DL_DOWNLOAD_ERROR",
         "19-verify md5 check fail"},
        {"chip vanishes mid-write: a port error",
         {"--fault", "vanish-after:60000"},
         {"huge.bin@0x20000"},
         "ZAN_DL_CONNECT_ERROR",
         "1-serial port fail"},
        {"stub never greets",
         {"--fault", "no-stub"},
         {"app.bin@0x20000"},
         "ZAN_DL_DOWNLOAD_ERROR",
         "3-stub loader fail"},
        {"download modes disabled (RFC 2217: the reset reaches the chip)",
         {"--download-disabled", "--rfc2217"},
         {"app.bin@0x20000"},
         "ZAN_DL_DOWNLOAD_DIS",
         "18-chip dis download mode"},
    };
    // The number goes up before each use, so the chips here start at 21 and no case finds the
    // flash left by an earlier one.
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the chip of one case is gone before the next case starts.
        std::unique_ptr<VirtualChip> v;
        std::string port = "/dev/quorben-no-such-port";
        if (!c.chip_args.empty()) {
            std::vector<std::string> extra = c.chip_args;
            if (extra == std::vector<std::string>{"-"}) extra.clear();
            v = chip(++n, extra);
            port = v->port();
        }
        // The tool's own limit of 60 s is below the 90 s after which the test kills it, so a port
        // that hangs ends with a summary that can be checked.
        std::vector<std::string> args{"download", "--chip", "ZAN7100", "--port", port, "--json", "--timeout", "60"};
        for (const std::string& img : c.images) {
            args.push_back("--image");
            args.push_back(img);
        }
        const CliResult r = cli(args, 90s);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Stays null when no summary was printed. The assertion below then ends the test with the
        // output instead of reading fields that are not there.
        nlohmann::json summary;
        for (const auto& j : json_lines(r))
            if (j["event"] == "summary") summary = j;
        ASSERT_FALSE(summary.is_null()) << r.out;
        EXPECT_EQ(summary["passed"], false);
        EXPECT_NE(summary["state"], "ZAN_DL_FINISH");
        if (!c.state.empty()) {
            EXPECT_EQ(summary["state"], c.state) << r.out << r.err;
        }
        // Every failed port names its failure by number.
        ASSERT_TRUE(summary["message"].is_string()) << r.out;
        EXPECT_TRUE(summary["message_number"].is_number()) << summary;
        // Only the start of the message is compared, so further text may follow the numbered part.
        if (!c.message.empty()) {
            EXPECT_EQ(summary["message"].get<std::string>().rfind(c.message, 0), 0u) << summary["message"];
        }
        // Checked after each case, because a run that breaks off during a write is the one likely
        // to leave a temporary behind.
        EXPECT_TRUE(leftover_temporaries().empty());
    }
}

// Without --timeout a chip that never connects cannot hold a script: the
// default connect deadline ends the port, and the reason is shown at the
// default level, not only in a debug log.
TEST_F(Cli, WrongChipModelEndsAtTheDefaultConnectDeadline) {
    // The chip on the line is a ZAN50 while the command asks for a ZAN7100, so the port answers
    // but can never be accepted.
    const VirtualChip other("ZAN50");
    write_file(work() / "app.bin", firmware(0x100, 13));
    // The 90 s are part of the test: if the default deadline were longer, wait() would kill the
    // tool and report a failure.
    const CliResult r =
        cli({"download", "--chip", "ZAN7100", "--port", other.port(), "--image", "app.bin@0x10000", "--json"}, 90s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The explanation goes to standard error even with --json, which keeps standard output
    // readable line by line as JSON.
    EXPECT_NE(r.err.find("Wrong chip on " + other.port() + ": this is a ZAN50"), std::string::npos) << r.err;
    nlohmann::json summary;
    for (const auto& j : json_lines(r))
        if (j["event"] == "summary") summary = j;
    ASSERT_FALSE(summary.is_null()) << r.out;
    EXPECT_EQ(summary["state"], "ZAN_DL_SYNC_ERROR");
    EXPECT_EQ(summary["message_number"], 2) << summary;
}

// A settings file that cannot be parsed is replaced by defaults, which may
// turn sector protection or MAC recording off: the run says so.
TEST_F(Cli, UnparsableSettingsFileIsAWarningOnTheConsoleAndInJson) {
    // One line without an equals sign is enough to make the whole file unreadable, although the
    // setting above it is well formed.
    write_text(work() / "configure/zan7100/utility.conf",
               "[SECTOR_PROTECT]\nsector_protect_enable = True\nthis line is no setting\n");
    write_file(work() / "app.bin", firmware(0x1000, 14));
    auto c = chip(41);
    const CliResult r =
        cli({"download", "--chip", "ZAN7100", "--port", c->port(), "--image", "app.bin@0x10000", "--json"});
    // The warning does not change the outcome: the download passes with status 0, so a script has
    // to look at the warning itself.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("warning: settings file"), std::string::npos) << r.err;
    int warnings = 0;
    for (const auto& j : json_lines(r))
        if (j["event"] == "warning") {
            ++warnings;
            // The text must name both the settings file and a ".bad-" name, so that the operator
            // can find what was set aside.
            const std::string text = j["message"];
            EXPECT_NE(text.find("utility.conf"), std::string::npos) << text;
            EXPECT_NE(text.find(".bad-"), std::string::npos) << text;
        }
    EXPECT_EQ(warnings, 1) << r.out;
}

// A value that does not parse, in any key, is told on the console and in
// JSON once, its default is used, and the file keeps the operator's text.
TEST_F(Cli, UnparsableValueIsAWarningAndTheTextIsKept) {
    // Both values are text where a boolean belongs, one in the page's own file and one in the file
    // for sector protection, so the check is not tied to a single key.
    const struct {
        const char* file;
        const char* section;
        const char* key;
        const char* text;
    } cases[] = {
        {"spi_download.conf", "MAC_SAVE", "mac_save_enable", "Ture"},
        {"utility.conf", "SECTOR_PROTECT", "sector_protect_enable", "yes please"},
    };
    write_file(work() / "app.bin", firmware(0x1000, 15));
    // Raised after each use: the two cases run on chips 42 and 43, each with its own flash and
    // MAC.
    int n = 42;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path conf = work() / "configure/zan7100" / c.file;
        const std::string setting = std::string(c.key) + " = " + c.text + "\n";
        const std::string content = "[" + std::string(c.section) + "]\n" + setting;
        write_text(conf, content);
        auto v = chip(n++);
        const CliResult r =
            cli({"download", "--chip", "ZAN7100", "--port", v->port(), "--image", "app.bin@0x10000", "--json"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The expected text quotes section, key and value, so the operator can find the line:
        // [MAC_SAVE] mac_save_enable = "Ture" for the first case.
        const std::string said =
            "[" + std::string(c.section) + "] " + c.key + " = \"" + c.text + "\" is not a valid boolean value";
        EXPECT_NE(r.err.find("warning: settings file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        int warnings = 0;
        for (const auto& j : json_lines(r))
            if (j["event"] == "warning") {
                ++warnings;
                EXPECT_NE(j["message"].get<std::string>().find(said), std::string::npos) << j;
                EXPECT_NE(j["message"].get<std::string>().find(c.file), std::string::npos) << j;
            }
        EXPECT_EQ(warnings, 1) << r.out;
        // Only the one line is searched for, not the whole content, so the tool is free to add
        // other keys to the file.
        EXPECT_NE(read_text(conf).find(setting), std::string::npos) << read_text(conf);
        // Here the file as a whole can be parsed, so it must be left in place. Setting it aside
        // under a ".bad-" name belongs to the test above.
        for (const auto& e : fs::directory_iterator(conf.parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
        fs::remove(conf); // the next case's run is warned of its own key alone
    }
    EXPECT_FALSE(fs::exists(work() / "configure/mac.csv")) << "MAC recording stays off, and the run said why";
}

// The test itself plays the other program: it holds an exclusive lock on the terminal while the
// tool tries to use it. Such a lock is advisory, so the open alone would succeed, and the tool has
// to ask for the lock to notice.
TEST_F(Cli, BusyPortEndsInConnectError) {
    auto c = chip(40);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program.
    const int fd = ::open(c->port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the call fail at once instead of waiting, should something else hold the port
    // already.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    write_file(work() / "app.bin", firmware(0x100, 11));
    // The descriptor stays open until the run has ended, because closing it gives up the lock.
    const CliResult r = cli({"download", "--chip", "ZAN7100", "--port", c->port(), "--image", "app.bin@0x1000"});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ZAN_DL_CONNECT_ERROR"), std::string::npos) << r.out << r.err;
}

// Runs two ports and stops them by SIGINT, by SIGTERM and finally by the time limit. The same
// ports serve all the runs, so a stop must also leave them in a state where the next run can open
// them.
TEST_F(Cli, SignalAndTimeLimitStopEveryPortCleanly) {
    write_file(work() / "app.bin", firmware(0x100, 12));
    SilentPort a, b;
    for (const int sig : {SIGINT, SIGTERM}) {
        // The process is started directly because run_cli would block until the end and leave no
        // moment for a signal. The --workdir that cli() adds has to be written out here.
        CliProcess p({"download", "--workdir", work().string(), "--chip", "ZAN7100", "--port", a.name(), "--port",
                      b.name(), "--image", "app.bin@0x1000", "--json"},
                     scratch());
        // Both ports reach their connection loop before the signal.
        for (int i = 0; i < 200 && p.output_so_far().find("ZAN_DL_SYNC") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        // The loop above gives up after 200 rounds of 50 ms, or 10 s, and ends at the first
        // ZAN_DL_SYNC of either port. This pause gives the other port time to get there too.
        std::this_thread::sleep_for(500ms);
        p.signal(sig);
        const CliResult r = p.wait(60s);
        SCOPED_TRACE(sig);
        // Status 3 marks a stop, apart from 1 for a failed port and 2 for refused input.
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        // One signal has to reach both ports: a single stopped summary would mean that the other
        // one ended in another way or not at all.
        int stopped = 0;
        for (const auto& j : json_lines(r))
            if (j["event"] == "summary" && j["state"] == "ZAN_DL_STOP") ++stopped;
        EXPECT_EQ(stopped, 2) << r.out;
    }
    // The time limit uses the same way out as a signal, with the STOP state and status 3, and is
    // checked on another command and in the text output.
    const CliResult t = cli({"erase", "--chip", "ZAN7100", "--port", a.name(), "--timeout", "2"}, 60s);
    EXPECT_EQ(t.status, 3) << t.out << t.err;
    EXPECT_NE(t.out.find("ZAN_DL_STOP"), std::string::npos) << t.out;
}

// Whether the process has a handler for `sig` (the kernel's mask of caught signals).
bool catches(pid_t pid, int sig) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    // The number starts after the 7 characters of "SigCgt:", and stoull skips the tab. Signal n is
    // bit n - 1 of the hex mask, so SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000. A process that
    // is already gone has no status file, which gives false.
    while (std::getline(in, line))
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    return false;
}

// A signal in the process's first milliseconds is a stop like any other: the
// STOP status, not death by signal. Its handlers are in place before the
// program touches anything: before the run folder that holds the working
// copies (a large image keeps the old gap between the two wide open).
TEST_F(Cli, SignalRightAfterStartEndsWithTheStopStatus) {
    write_file(work() / "app.bin", firmware(2 * 1024 * 1024, 12));
    SilentPort port;
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // run_cli is no use here, since the test has to watch the process from its first moment
        // and needs its pid.
        CliProcess p({"download", "--workdir", work().string(), "--chip", "ZAN7100", "--port", port.name(), "--image",
                      "app.bin@0x10000", "--json"},
                     scratch());
        // The loop stops at whichever comes first. A run folder left by the SIGINT round would
        // show up at once in the SIGTERM round, so the first stop must also have removed its
        // folder.
        bool folder = false;
        bool caught = false;
        // At 100 microseconds a round, the loop allows at least 10 s. The short pause matters
        // because the gap between the two events may be tiny.
        for (int i = 0; i < 100000 && !folder && !caught; ++i) {
            // The folder is looked for before the signal mask is read, and this order must stay.
            // If the handler is set first, a folder seen here means that the mask read afterwards
            // already shows it. The other way round, both could happen between the two looks and a
            // correct program would fail.
            folder = !quorben::test::run_folders(work()).empty();
            caught = catches(p.pid(), sig);
            if (!folder && !caught) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_TRUE(caught) << (folder ? "the run folder came before the handler" : "no handler");
        // Sent at once, without waiting for a port state, so that it arrives while the program is
        // still starting up.
        p.signal(sig);
        const CliResult r = p.wait(60s);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
    }
}

// A port name with control characters cannot break a line of the text output
// or the summary table: they are shown escaped.
TEST_F(Cli, ControlCharactersInAPortNameAreShownEscaped) {
    write_file(work() / "app.bin", firmware(0x100, 14));
    // The name holds a line feed, a carriage return and an escape sequence that clears a terminal
    // screen. The compiler ends the hex escape at the bracket, which is no hex digit.
    const std::string name = std::string("/dev/no\nsuch\rport\x1b[2J");
    const CliResult r = cli({"download", "--chip", "ZAN7100", "--port", name, "--image", "app.bin@0x10000"}, 60s);
    // Status 1 shows that the odd name was accepted as an argument and failed only when the port
    // was opened.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find(name), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // The doubled backslashes stand for single ones in the output, so the line feed is expected as
    // the four characters \x0a.
    const std::string shown = "/dev/no\\x0asuch\\x0dport\\x1b[2J";
    bool table_row = false;
    // Name and state must stand on one line with the name at its start. A raw line feed in the
    // name would split the row and no line would match.
    for (const std::string& line : r.out_lines())
        table_row = table_row || (line.rfind(shown, 0) == 0 && line.find("ZAN_DL_CONNECT_ERROR") != std::string::npos);
    EXPECT_TRUE(table_row) << r.out;
}

TEST_F(Cli, WorkingFolderIsMadeWhenMissing) {
    // Two levels are missing, line3 and station7, so creating only the last one would not be
    // enough. run_cli is called directly because cli() would add the fixture's own working folder.
    const fs::path fresh = scratch() / "line3" / "station7";
    const CliResult r = run_cli({"crc", "--chip", "ZAN50", "--workdir", fresh.string()}, scratch(), 30s);
    // The fresh folder's image list is empty: no CRC, but the folder was usable.
    EXPECT_NE(r.err.find("nothing to sum"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(fresh / "configure" / "zan50"));
    // A name that cannot be a folder is still bad input.
    write_text(scratch() / "a-file", "x");
    // The parent a-file is a regular file, so no folder can be made below it. This ends as refused
    // input with status 2, like a bad argument.
    const CliResult bad =
        run_cli({"crc", "--chip", "ZAN50", "--workdir", (scratch() / "a-file/x").string()}, scratch(), 30s);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("cannot use working folder"), std::string::npos) << bad.err;
}

// The tool and the window titles show one version (the package test checks
// the package's against it too).
TEST_F(Cli, VersionIsTheWindowTitlesVersion) {
    // There is no subcommand after which cli() could insert a working folder, and none is needed
    // to print the version.
    const CliResult r = run_cli({"--version"}, scratch(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a log line or banner printed beside the version would fail
    // the test.
    EXPECT_EQ(r.out, std::string("quorben-cli ") + quorben::app::TOOL_VERSION + "\n");
}

// Goes through an empty image list, one ticked image and a ticked image that is missing. Only the
// middle case may print a sum, because stations compare this value with each other.
TEST_F(Cli, CrcOfTheConfiguredFactoryImages) {
    // Nothing ticked has no CRC: 00000000 would be compared with other stations as a value.
    const CliResult none = cli({"crc", "--chip", "ZAN50"});
    EXPECT_EQ(none.status, 2) << none.out << none.err;
    // Standard output stays empty on an error, so a script that captures it cannot take an error
    // text for a sum.
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no row of the image list of configure/zan50/multi_download.conf is ticked"),
              std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("nothing to sum"), std::string::npos) << none.err;
    // With --json the same refusal is one error object on standard output, as it is for a bad
    // download command.
    const CliResult none_json = cli({"crc", "--chip", "ZAN50", "--json"});
    EXPECT_EQ(none_json.status, 2);
    const auto lines = json_lines(none_json);
    ASSERT_EQ(lines.size(), 1u) << none_json.out;
    EXPECT_EQ(lines[0]["event"], "error");
    write_file(work() / "bin/app.bin", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    write_text(work() / "configure/zan50/multi_download.conf",
               "[DOWNLOAD PATH]\nfile_sel0 = 1\nfile_path0 = bin/app.bin\nfile_offset0 = 0\n");
    // Run without a port or a chip process: the sum is made from the files in the settings alone.
    const CliResult one = cli({"crc", "--chip", "ZAN50"});
    EXPECT_EQ(one.status, 0) << one.err;
    // CRC-32 of "123456789" followed by eight zero bytes.
    EXPECT_EQ(one.out, "7706D6FC\n");
    // The row is still ticked but its file does not exist. The command must refuse instead of
    // leaving the image out, since a sum over the rest would look like a valid one.
    write_text(work() / "configure/zan50/multi_download.conf",
               "[DOWNLOAD PATH]\nfile_sel0 = 1\nfile_path0 = bin/gone.bin\nfile_offset0 = 0\n");
    EXPECT_EQ(cli({"crc", "--chip", "ZAN50"}).status, 2);
}

// Reads the summary from a virtual chip and then asks for a different revision on the same port.
TEST_F(Cli, ReadEfuseSummaryOfASecondGenerationChip) {
    // The MAC is given in capitals and expected in small letters below. Its bytes all differ in
    // the second half, so a swapped byte order would show.
    const VirtualChip v("ZAN50R2", {.mac = "02:00:00:AB:CD:EF"});
    const CliResult ok = cli({"read-efuse", "--chip", "ZAN50R2", "--port", v.port()});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("ZAN50-R2 eFuse summary"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("02:00:00:ab:cd:ef (CRC OK)"), std::string::npos) << ok.out;

    // Another model on the line than the one asked for is an error, never a summary.
    const CliResult wrong = cli({"read-efuse", "--chip", "ZAN50R1", "--port", v.port()}, 60s);
    // Only a status other than 0 is required, so the test does not fix which error is reported.
    // What matters is that no summary of the wrong chip is printed.
    EXPECT_NE(wrong.status, 0) << wrong.out;
    EXPECT_EQ(wrong.out.find("eFuse summary"), std::string::npos) << wrong.out;
}

} // namespace
} // namespace quorben::test
