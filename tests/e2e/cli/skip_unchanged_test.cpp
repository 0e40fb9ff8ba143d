// quorben-cli download with skip-unchanged: an image already in the chip's
// flash is left alone, a changed one is written, and without the switch
// every image is written as before.
#include "cli_run.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes image(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = (i % 5 == 0) ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i / 32);
    return b;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CliSkipUnchanged, ImagesAlreadyInFlashAreLeftAloneAndChangedOnesWritten) {
    TempDir tmp;
    const fs::path work = tmp.path() / "work";
    VirtualChip chip("ZAN7100", {.mac = "02:5A:4E:00:00:31"});
    const fs::path state = chip.state();
    constexpr std::uint32_t kApp = 0x10000;
    constexpr std::uint32_t kData = 0x3FC000;
    const Bytes data = image(0x2003, 2); // padded to 0x2004 on the way
    write_file(work / "data.bin", data);
    // A byte of the data image's last sector that no image covers: any write
    // of that image erases it, a skipped one leaves it.
    constexpr std::uint32_t kMarker = kData + 0x2800;
    auto mark_flash = [&] {
        const int fd = ::open((state / "flash.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::uint8_t zero = 0;
        ASSERT_EQ(::pwrite(fd, &zero, 1, kMarker), 1);
        ::close(fd);
    };
    const fs::path job_log = work / "logs/025A4E000031.txt";
    std::size_t log_seen = 0;
    auto run = [&](const Bytes& app, std::vector<std::string> extra) {
        write_file(work / "app.bin", app);
        std::vector<std::string> args{"download",  "--workdir", work.string(),   "--chip",  "ZAN7100",        "--port",
                                      chip.port(), "--image",   "app.bin@10000", "--image", "data.bin@3FC000"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CliResult r = run_cli(args, tmp.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const Bytes log = read_file(job_log);
        const std::string added(log.begin() + static_cast<long>(log_seen), log.end());
        log_seen = log.size();
        return added;
    };
    auto flash = [&] { return read_file(state / "flash.bin"); };
    auto holds = [](const Bytes& f, std::uint32_t at, const Bytes& want) {
        return std::equal(want.begin(), want.end(), f.begin() + at);
    };

    const Bytes app1 = image(0x9000, 1);
    EXPECT_EQ(count(run(app1, {"--skip-unchanged"}), "Skipped"), 0u) << "an erased chip holds neither image";
    mark_flash();

    // The same images again, switched on in the settings file.
    write_text(work / "configure/zan7100/spi_download.conf", "[DOWNLOAD]\nskip_unchanged = True\n");
    std::string log = run(app1, {});
    EXPECT_EQ(count(log, "app.bin at 0x00010000: the flash already holds it"), 1u) << log;
    EXPECT_EQ(count(log, "data.bin at 0x003fc000: the flash already holds it"), 1u) << log;
    EXPECT_EQ(flash()[kMarker], 0x00) << "nothing was erased";

    // One image changed: it alone is written.
    const Bytes app2 = image(0x9000, 7);
    write_text(work / "configure/zan7100/spi_download.conf", "[DOWNLOAD]\nskip_unchanged = False\n");
    log = run(app2, {"--skip-unchanged"});
    EXPECT_EQ(count(log, "app.bin at 0x00010000: the flash already holds it"), 0u) << log;
    EXPECT_EQ(count(log, "data.bin at 0x003fc000: the flash already holds it"), 1u) << log;
    Bytes f = flash();
    EXPECT_TRUE(holds(f, kApp, app2));
    EXPECT_EQ(f[kMarker], 0x00);

    // Switched off: every image is written again.
    log = run(app2, {});
    EXPECT_EQ(count(log, "Skipped"), 0u) << log;
    f = flash();
    EXPECT_TRUE(holds(f, kApp, app2));
    EXPECT_TRUE(holds(f, kData, data));
    EXPECT_EQ(f[kMarker], 0xFF) << "the data image's sectors were erased and written";
}

} // namespace
} // namespace quorben::test
