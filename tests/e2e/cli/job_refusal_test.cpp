// Requests that never become a job: quorben-cli refuses them before any port
// is opened, with the numbered message a window would show.
#include "cli_run.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With every row of the configured list unticked, a download wrote nothing,
// passed, exited 0 and recorded the blank chip's MAC. One port (the
// development list) and two (the factory list) alike.
TEST(CliJobRefusal, NothingTickedIsRefusedBeforeAnyPortIsTouched) {
    TempDir tmp;
    const fs::path work = tmp.path() / "work";
    // The image named by both rows exists on disk, so a refusal cannot be put down to a missing
    // file.
    write_file(work / "bin/app.bin", std::vector<std::uint8_t>(0x2000, 0x5A));
    const std::string unticked = "[DOWNLOAD PATH]\nfile_sel0 = False\nfile_path0 = bin/app.bin\nfile_offset0 = "
                                 "0x10000\nfile_sel1 = False\nfile_path1 = bin/app.bin\nfile_offset1 = 0x20000\n";
    write_text(work / "configure/zan7100/spi_download.conf", unticked);
    write_text(work / "configure/zan7100/multi_download.conf", unticked);
    // MAC saving is switched on so that the missing mac.csv at the end means something: with
    // saving off, it would be absent even after a download that passed.
    write_text(work / "configure/zan7100/utility.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    // The state folders "a" and "b" are the names the last loop uses to find the two flash files.
    const VirtualChip a("ZAN7100", {.state = tmp.path() / "a"});
    const VirtualChip b("ZAN7100", {.state = tmp.path() / "b"});

    struct Case {
        std::vector<std::string> ports;
        std::string file;
    };
    // The number of ports picks the list that is read, so each case pairs its ports with the file
    // the message must name: one port with spi_download.conf, two with multi_download.conf.
    const Case cases[] = {{{a.port()}, "configure/zan7100/spi_download.conf"},
                          {{a.port(), b.port()}, "configure/zan7100/multi_download.conf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args{"download", "--workdir", work.string(), "--chip", "ZAN7100"};
        for (const std::string& p : c.ports) args.insert(args.end(), {"--port", p});
        const CliResult r = run_cli(args, tmp.path(), 60s);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("9-no image selected"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no row of the image list of " + c.file + " is ticked"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("ZAN_DL_"), std::string::npos) << "no port was started: " << r.out;

        // The second run differs from the first by this switch alone. The same refusal must then
        // come on standard output, where the text run was checked on standard error.
        args.push_back("--json");
        const CliResult j = run_cli(args, tmp.path(), 60s);
        EXPECT_EQ(j.status, 2) << j.out << j.err;
        // The whole output has to parse as one JSON value, so a second event printed after the
        // error would fail here. The assertion also keeps parse from throwing on bad text.
        ASSERT_TRUE(nlohmann::json::accept(j.out)) << j.out;
        const auto error = nlohmann::json::parse(j.out);
        EXPECT_EQ(error["event"], "error");
        EXPECT_EQ(error["message"], "9-no image selected");
    }
    EXPECT_FALSE(fs::exists(work / "configure/mac.csv")) << "no chip was reached, so no MAC is recorded";
    EXPECT_FALSE(fs::exists(work / "logs")) << "no job ran";
    for (const char* chip : {"a", "b"}) {
        const fs::path flash = tmp.path() / chip / "flash.bin";
        // A flash file that was not created counts as untouched. If it exists, every byte must
        // still read 0xFF, the erased value, whereas the image would have left 0x5A.
        if (!fs::exists(flash)) continue;
        const auto bytes = read_file(flash);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0xFF; })) << chip;
    }
}

} // namespace
} // namespace quorben::test
