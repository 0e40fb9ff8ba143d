// A port belongs to one run while it lives, and to nobody once it is gone.
#include "cli_run.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Checks who may open a port: a run that follows a killed one must get it, and a run that names
// one device twice must be refused. The fixture gives each test a virtual chip, a working folder
// holding the image, and a builder for the download command. The image bytes are computed afresh
// on each call and come out the same, so the flash can be compared with them without keeping a
// copy.
Bytes app_image() {
    Bytes b(0x2000);
    // The product alone repeats every 256 bytes, so the page number is added to tell pages apart:
    // byte 0 is 0, and byte 256 is 0 + 1 = 1. Data landing a page too far would show.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    return b;
}

class PortClaim : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(work() / "app.bin", app_image());
        chip_ = std::make_unique<VirtualChip>("ZAN7100", ChipOptions{.state = tmp_ / "chip"});
    }
    fs::path work() const { return tmp_ / "work"; }
    std::vector<std::string> download(const std::vector<std::string>& ports) const {
        std::vector<std::string> args{"download", "--workdir", work().string(),   "--chip",
                                      "ZAN7100",  "--image",   "app.bin@0x10000", "--json"};
        for (const std::string& p : ports) args.insert(args.end(), {"--port", p});
        return args;
    }

    // Declared before the chip and so destroyed after it, because the chip keeps its state in this
    // folder.
    TempDir tmp_;
    std::unique_ptr<VirtualChip> chip_;
};

TEST_F(PortClaim, PortOfAKilledRunOpensForTheNextRun) {
    // The chip is held so that the first run sits connecting with the port open.
    chip_->signal(SIGSTOP);
    {
        CliProcess first(download({chip_->port()}), tmp_.path());
        // The result is kept and asserted only after SIGCONT. A failed assertion leaves the test
        // at once, and would leave the chip stopped.
        const bool holding = wait_for_sync(first, 1);
        // SIGKILL cannot be caught, so the run gets no chance to clean up after itself.
        first.signal(SIGKILL);
        first.wait(30s);
        chip_->signal(SIGCONT);
        ASSERT_TRUE(holding) << first.output_so_far();
    }
    // Listed before the next run starts, so that the sweep can be checked by folder name
    // afterwards.
    const std::vector<fs::path> left = run_folders(work());
    EXPECT_EQ(left.size(), 1u) << "the killed run left its working copies";

    const CliResult next = run_cli(download({chip_->port()}), tmp_.path());
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(read_file_range(tmp_ / "chip/flash.bin", 0x10000, app_image().size()), app_image());
    for (const fs::path& folder : left) EXPECT_FALSE(fs::exists(folder)) << "the dead run's copies are swept";
    EXPECT_TRUE(run_folders(work()).empty());
}

TEST_F(PortClaim, OnePortUnderTwoNamesIsRefusedBeforeAnyPortIsTouched) {
    const fs::path device(chip_->port());
    fs::create_symlink(device, tmp_ / "link");
    // Neither spelling equals the chip's port as a string: one is a symbolic link, the other has
    // an extra "." in the path, as in /dev/pts/./5 for /dev/pts/5.
    const std::string spellings[] = {(tmp_ / "link").string(),
                                     (device.parent_path() / "." / device.filename()).string()};
    for (const std::string& other : spellings) {
        const CliResult r = run_cli(download({chip_->port(), other}), tmp_.path());
        EXPECT_EQ(r.status, 2) << other << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("are the same port"), std::string::npos) << r.err;
    }
    // A missing flash file passes. Otherwise the byte at 0x10000 must still be erased, and the
    // image would have put 0x00 there, its first byte.
    EXPECT_FALSE(fs::exists(tmp_ / "chip/flash.bin") && read_file(tmp_ / "chip/flash.bin")[0x10000] != 0xFF);
}

} // namespace
} // namespace quorben::test
