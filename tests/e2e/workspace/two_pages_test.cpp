// Two download pages of one process, as the development window of a ZAN7100
// has them (SPIDownload and HSPIDownload), each starting its port 1 through
// the one way into a job, against virtual chips of their own.
#include "workspace/job_request.h"
#include "workspace/port_runner.h"
#include "workspace/run_folder.h"

#include "config/tool_path.h"
#include "temp_dir.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

namespace quorben::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i / 32 + seed) * 29 + (i % 5 == 0 ? i : 0));
    return b;
}

class Finished final : public PortObserver {
public:
    void on_finished(const PortOutcome& o) override { outcomes.push_back(o); }
    std::vector<PortOutcome> outcomes;
};

class TwoPages : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        config::init_path_dict();
    }
    void TearDown() override { fs::current_path(old_); }

    std::unique_ptr<test::VirtualChip> chip(const std::string& state, const std::string& mac) {
        return std::make_unique<test::VirtualChip>("ZAN7100",
                                                   test::ChipOptions{.state = dir_.path() / state, .mac = mac});
    }
    static RunnerOptions page(const std::string& name) {
        RunnerOptions o;
        o.chip = "ZAN7100";
        o.panel = name;
        o.answer_boxes = true;
        return o;
    }
    static JobRequest request(const std::string& page, const std::string& port, const std::string& image) {
        JobRequest r;
        r.chip = "ZAN7100";
        r.page = page;
        r.num = 1;
        r.port = port;
        r.baud = 460800;
        r.rows = {{true, image, "0x10000"}};
        r.list_name = "the image list of " + page_caption(page);
        return r;
    }
    static bool drain_until(std::initializer_list<PortRunner*> runners, PortObserver& seen,
                            const std::function<bool()>& done, std::chrono::seconds budget = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (PortRunner* r : runners) {
                r->wait_for_events(10ms);
                r->drain(seen);
            }
        }
        return true;
    }

    test::TempDir dir_;
    fs::path old_;
};

// SPIDownload starts on a chip that is not there yet and waits in SYNC;
// HSPIDownload then starts another image of the same file name on a second
// chip. When the first chip arrives it must get SPIDownload's image, not the
// other page's copy that took its place.
TEST_F(TwoPages, EachChipGetsItsOwnPagesImageWhileTheOtherPageWaitsInSync) {
    const Bytes spi_image = pattern(0x6000, 1);
    const Bytes hspi_image = pattern(0x6000, 2);
    test::write_file("spi/app.bin", spi_image);
    test::write_file("hspi/app.bin", hspi_image);
    auto first = chip("first", "02:00:00:00:41:01");
    auto second = chip("second", "02:00:00:00:41:02");
    const RunFolder run = RunFolder::create();
    PortClaims claims;
    PortRunner spi(page("spi"));
    PortRunner hspi(page("hspi"));
    Finished spi_seen, hspi_seen;

    first->signal(SIGSTOP); // not there yet: the SPI job keeps trying to connect
    JobDecision spi_job = make_port_job(request("spi", first->port(), "spi/app.bin"), run.path(), &claims);
    ASSERT_TRUE(spi_job.ok()) << spi_job.refusal->text();
    ASSERT_TRUE(spi.start(std::move(*spi_job.job)));
    ASSERT_TRUE(drain_until({&spi}, spi_seen, [&] { return spi.snapshot(1).state == engine::ZAN_DL_SYNC; }));

    JobDecision hspi_job = make_port_job(request("hspi", second->port(), "hspi/app.bin"), run.path(), &claims);
    ASSERT_TRUE(hspi_job.ok()) << hspi_job.refusal->text();
    ASSERT_TRUE(hspi.start(std::move(*hspi_job.job)));
    ASSERT_TRUE(drain_until({&hspi}, hspi_seen, [&] { return !hspi_seen.outcomes.empty(); }));
    EXPECT_TRUE(hspi_seen.outcomes[0].passed()) << engine::state_name(hspi_seen.outcomes[0].state);
    EXPECT_TRUE(spi.running(1)) << "the SPI job still waits for its chip";

    first->signal(SIGCONT);
    ASSERT_TRUE(drain_until({&spi}, spi_seen, [&] { return !spi_seen.outcomes.empty(); }));
    EXPECT_TRUE(spi_seen.outcomes[0].passed()) << engine::state_name(spi_seen.outcomes[0].state);
    EXPECT_EQ(test::read_file_range(dir_.path() / "first/flash.bin", 0x10000, spi_image.size()), spi_image)
        << "the SPI page's chip holds the SPI page's image";
    EXPECT_EQ(test::read_file_range(dir_.path() / "second/flash.bin", 0x10000, hspi_image.size()), hspi_image);
}

} // namespace
} // namespace quorben::workspace
