// Two quorben-cli processes at once in one working folder: they share
// configure/mac.csv and dl_temp/, and neither may write or verify the other's
// images.
#include "cli_run.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string mac_hex(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "025A4E00%04X", n);
    return buf;
}
std::string mac_arg(int n) {
    const std::string h = mac_hex(n);
    std::string out;
    for (std::size_t i = 0; i < h.size(); i += 2) out += (i ? ":" : "") + h.substr(i, 2);
    return out;
}

Bytes app_image(std::uint8_t salt = 0) {
    Bytes b(0x3000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(((i * 7) ^ (i >> 5)) + salt);
    return b;
}

TEST(SharedWorkdir, TwoProcessesRecordEveryMacOnceWithDenseSerialNumbers) {
    TempDir tmp;
    const fs::path work = tmp / "work";
    write_text(work / "configure/zan7100/multi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    write_file(work / "app.bin", app_image());

    // Run A writes chips with MACs 1 to 4, run B chips with MACs 3 to 6: two
    // MACs are offered by both runs, as a chip moved to the other rig would be.
    constexpr int kPerRun = 4;
    const int first_mac[2] = {1, 3};
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::vector<std::string> args[2];
    for (int run = 0; run < 2; ++run) {
        args[run] = {"download", "--workdir", work.string(),     "--chip",
                     "ZAN7100",  "--image",   "app.bin@0x10000", "--json"};
        for (int k = 0; k < kPerRun; ++k) {
            const int n = first_mac[run] + k;
            chips.push_back(std::make_unique<VirtualChip>("ZAN7100", ChipOptions{.mac = mac_arg(n)}));
            // Held until both runs are connecting: every chip then finishes at
            // about the same moment, and each run's working copies are made
            // before the other run writes.
            chips.back()->signal(SIGSTOP);
            args[run].insert(args[run].end(), {"--port", chips.back()->port()});
        }
    }
    // Stopped chips are let go on every way out, so their ends are quick.
    struct Resume {
        const std::vector<std::unique_ptr<VirtualChip>>& chips;
        ~Resume() {
            for (const auto& c : chips) c->signal(SIGCONT);
        }
    } resume{chips};
    CliProcess a(args[0], tmp.path());
    ASSERT_TRUE(wait_for_sync(a, kPerRun)) << a.output_so_far();
    CliProcess b(args[1], tmp.path());
    ASSERT_TRUE(wait_for_sync(b, kPerRun)) << b.output_so_far();
    for (const auto& c : chips) c->signal(SIGCONT);
    const CliResult ra = a.wait(240s);
    const CliResult rb = b.wait(240s);
    ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.out << rb.err;

    const std::string csv = read_text(work / "configure/mac.csv");
    std::istringstream in(csv);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    constexpr int kDistinct = 6;
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDistinct + 2)) << csv;
    EXPECT_EQ(lines[0], "TOTAL RECORD: " + std::to_string(kDistinct));
    EXPECT_EQ(lines[1], "SN, MAC address, TIME");
    const std::regex record(R"((\d+), ([0-9A-F]{12}), \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    std::map<std::string, int> seen;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, record)) << "torn line: " << lines[i];
        EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i - 1)) << csv;
        ++seen[m[2]];
    }
    for (int n = 1; n <= kDistinct; ++n) EXPECT_EQ(seen[mac_hex(n)], 1) << mac_hex(n) << "\n" << csv;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDistinct)) << csv;
    EXPECT_EQ(csv.back(), '\n');

    // Temporary files of the atomic rewrites are all gone.
    for (const auto& e : fs::recursive_directory_iterator(work))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(SharedWorkdir, TwoRunsOfOneImageNameEachWriteAndVerifyTheirOwnBytes) {
    TempDir tmp;
    const fs::path work = tmp / "work";
    write_text(work / "configure/zan7100/spi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    // One file name, other bytes: both runs' working copies are "app.bin" of port 1.
    const Bytes image[2] = {app_image(0), app_image(0x55)};
    write_file(work / "a/app.bin", image[0]);
    write_file(work / "b/app.bin", image[1]);
    std::vector<std::unique_ptr<VirtualChip>> chips;
    for (int run = 0; run < 2; ++run)
        chips.push_back(std::make_unique<VirtualChip>(
            "ZAN7100", ChipOptions{.state = tmp / ("chip" + std::to_string(run)), .mac = mac_arg(0x20 + run)}));
    auto args = [&](int run) {
        const std::string image_arg = std::string(run == 0 ? "a" : "b") + "/app.bin@0x10000";
        return std::vector<std::string>{"download", "--workdir",        work.string(), "--chip",  "ZAN7100",
                                        "--port",   chips[run]->port(), "--image",     image_arg, "--json"};
    };
    // Chip A answers only once run B has made its working copies: run A then
    // reads its copy after B wrote one of the same name.
    chips[0]->signal(SIGSTOP);
    struct Resume {
        VirtualChip& chip;
        ~Resume() { chip.signal(SIGCONT); }
    } resume{*chips[0]};
    CliProcess a(args(0), tmp.path());
    ASSERT_TRUE(wait_for_sync(a, 1)) << a.output_so_far();
    std::this_thread::sleep_for(500ms);
    CliProcess b(args(1), tmp.path());
    ASSERT_TRUE(wait_for_sync(b, 1)) << b.output_so_far();
    chips[0]->signal(SIGCONT);
    const CliResult ra = a.wait(240s);
    const CliResult rb = b.wait(240s);
    EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.out << rb.err;

    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(read_file_range(tmp / ("chip" + std::to_string(run)) / "flash.bin", 0x10000, image[run].size()),
                  image[run])
            << "chip " << run << " holds another run's image";
    const std::string csv = read_text(work / "configure/mac.csv");
    for (int run = 0; run < 2; ++run) EXPECT_NE(csv.find(mac_hex(0x20 + run)), std::string::npos) << csv;
    EXPECT_TRUE(run_folders(work).empty()) << "a run leaves no working copies behind";
}

} // namespace
} // namespace quorben::test
