// quorben-cli closes a run with the line summary, in text and in JSON: PASS
// and FAIL totals, yield, the rate and each port's cycle time.
#include "cli_run.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;

// Builds one production line that both tests run: three virtual chips, a working folder with one
// image, and the command that downloads it to all three ports. The second chip is told to fault,
// so the expected figures are fixed at two passes, one failure and a yield of two thirds. One test
// reads those figures from the closing text block, the other from the JSON event. The chips and
// the argument list belong together, because the ports in the list are those of the chips held
// beside it.
struct LineRun {
    TempDir tmp;
    std::vector<std::unique_ptr<VirtualChip>> chips;
    // The empty third entry is the value of --workdir. The constructor fills it in by its index,
    // 2, once the temporary folder is known, so nothing may be inserted ahead of it.
    std::vector<std::string> args{"download", "--workdir", "", "--chip", "ZAN7100", "--image", "app.bin@0x10000"};

    LineRun() {
        const fs::path work = tmp.path() / "work";
        fs::create_directories(work);
        write_file(work / "app.bin", std::vector<std::uint8_t>(0x2000, 0x5A));
        args[2] = work.string();
        // Ports 1 and 3 pass; port 2's chip answers a wrong digest.
        for (int n = 1; n <= 3; ++n) {
            // The port number becomes the last digit of the MAC, which gives three distinct
            // addresses. This holds for one digit: n = 10 would make the last octet "010".
            ChipOptions o{.mac = "02:5A:4E:00:01:0" + std::to_string(n)};
            if (n == 2) o.extra = {"--fault", "bad-md5"};
            chips.push_back(std::make_unique<VirtualChip>("ZAN7100", std::move(o)));
            // Ports are numbered in the order they are added here, which is why the tests can
            // expect the failure on port 2.
            args.insert(args.end(), {"--port", chips.back()->port()});
        }
    }
};

TEST(CliLineSummary, TextReportEndsWithTheLineSummary) {
    LineRun run;
    const CliResult r = run_cli(run.args, run.tmp.path());
    ASSERT_NE(r.status, 0) << "one port failed";
    const auto at = r.out.find("LINE SUMMARY\n");
    // Checked before the cut, because substr throws when it is given npos as its start.
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string block = r.out.substr(at);
    // Two passes out of three are 66.67 percent, shown with one decimal as 66.7.
    EXPECT_NE(block.find("PASS 2  FAIL 1  yield 66.7%"), std::string::npos) << block;
    EXPECT_NE(block.find("chips/h over the last"), std::string::npos) << block;
    EXPECT_NE(block.find("port  last  mean"), std::string::npos) << block;
    // The failed port must have its row too. For port 2 the text looked for is a new line, three
    // spaces, "2", two spaces and a time starting with "0:".
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(block.find("\n   " + std::to_string(n) + "  0:"), std::string::npos) << block;
}

TEST(CliLineSummary, JsonCarriesTheSameFiguresAsOneObject) {
    LineRun run;
    run.args.push_back("--json");
    const CliResult r = run_cli(run.args, run.tmp.path());
    ASSERT_NE(r.status, 0);
    // Empty until the event is met, so the loop can tell a second summary from the first and the
    // assertion after it can tell that none came.
    std::optional<nlohmann::json> line;
    for (const std::string& text : r.out_lines()) {
        ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        const auto j = nlohmann::json::parse(text);
        if (j["event"] == "line_summary") {
            EXPECT_FALSE(line) << "one line summary per run";
            line = j;
        }
    }
    ASSERT_TRUE(line) << r.out;
    EXPECT_EQ((*line)["pass"], 2);
    EXPECT_EQ((*line)["fail"], 1);
    // JSON carries the unrounded value, 66.666..., where the text report has 66.7.
    EXPECT_NEAR((*line)["yield_percent"].get<double>(), 200.0 / 3.0, 1e-9);
    EXPECT_GT((*line)["chips_per_hour"].get<double>(), 0.0);
    EXPECT_GT((*line)["rate_window_seconds"].get<double>(), 0.0);
    const auto& ports = (*line)["ports"];
    ASSERT_EQ(ports.size(), 3U);
    for (int n = 1; n <= 3; ++n) {
        // The array must be in port order, with port n at index n - 1.
        const auto& p = ports[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(p["port_number"], n);
        EXPECT_EQ(p["fail"], n == 2 ? 1 : 0);
        EXPECT_GE(p["last_cycle_seconds"].get<double>(), 0.0);
        EXPECT_EQ(p["last_cycle_seconds"], p["mean_cycle_seconds"]) << "one job per port";
        EXPECT_EQ(p["fixture_suspect"], false);
    }
}

} // namespace
} // namespace quorben::test
