// Cross-thread rules of the engine object: the MAC record under its one
// lock, a stop that releases a worker waiting on a message box, one
// compressed copy for ports that write the same image, the wake-once queue
// from workers to their owner.
#include "engine/codec.h"
#include "engine/deflate_cache.h"
#include "engine/mac_record.h"
#include "engine/wake_queue.h"
#include "engine/zan7100_downloader.h"
#include "engine_fixture.h"

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace quorben::engine;
using quorben::engine::testing::InWorkDir;
using quorben::engine::testing::RecordingSink;

TEST(MacRecordConcurrency, ParallelPortsRecordEveryMacOnceWithDistinctNumbers) {
    quorben::test::TempDir dir;
    const auto file = dir.path() / "mac.csv";
    constexpr int kPorts = 8, kPerPort = 12;
    std::vector<std::thread> ports;
    for (int p = 0; p < kPorts; ++p)
        ports.emplace_back([&, p] {
            for (int i = 0; i < kPerPort; ++i) {
                char mac[13];
                std::snprintf(mac, sizeof mac, "02%02X%08X", p, i);
                std::lock_guard guard(mac_record_lock());
                save_mac(file, mac);
                save_mac(file, mac); // a repeat is never a second record
            }
        });
    for (auto& t : ports) t.join();
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "TOTAL RECORD: " + std::to_string(kPorts * kPerPort));
    std::getline(in, line);
    std::set<int> numbers;
    std::set<std::string> macs;
    while (std::getline(in, line)) {
        numbers.insert(std::stoi(line));
        macs.insert(line.substr(line.find(", ") + 2, 12));
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kPorts * kPerPort));
    EXPECT_EQ(*numbers.rbegin(), kPorts * kPerPort);
    EXPECT_EQ(macs.size(), static_cast<std::size_t>(kPorts * kPerPort));
}

using EngineConcurrency = InWorkDir;

TEST_F(EngineConcurrency, StopReleasesAWorkerWaitingOnABox) {
    write_conf("zan7100", "spi_download.conf", "[ZANTOOL_PARAM]\nspi_connect = bad\n");
    ZAN7100Downloader engine;
    auto sink = std::make_shared<RecordingSink>(/*hold=*/true); // nobody ever closes the box
    engine.set_message_sink(sink);
    std::mutex lock;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        engine.flash_download_test("/dev/null-port", 115200, {}, true, false, false, true, lock);
        done = true;
    });
    // The failure state is visible while the box is open.
    while (sink->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(engine.state(), ZAN_DL_DOWNLOAD_ERROR);
    EXPECT_FALSE(done.load());
    engine.stop_download();
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(engine.state(), ZAN_DL_STOP);
}

TEST_F(EngineConcurrency, PollingThreadReadsWhileJobsRunAndResetRaces) {
    ZAN7100Downloader engine;
    std::atomic<bool> running{true};
    std::thread gui([&] {
        while (running) {
            (void)engine.state();
            (void)engine.process_num();
            (void)engine.total_len();
            (void)engine.identity();
            (void)engine.log_history();
            engine.reset();
        }
    });
    std::mutex lock;
    for (int i = 0; i < 20; ++i) {
        engine.clear_stop_flag();
        engine.flash_download_test("/dev/null-port", 115200, {}, true, true, false, true, lock);
        engine.stop_download();
    }
    running = false;
    gui.join();
    EXPECT_NE(engine.log_history().find("serial port open error"), std::string::npos);
}

TEST(DeflateCacheConcurrency, PortsWritingOneImageShareOneCompressedCopy) {
    std::vector<std::uint8_t> image(300'000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
    std::vector<std::uint8_t> other = image;
    other.back() ^= 1;

    DeflateCache cache;
    constexpr int kPorts = 8;
    std::vector<std::shared_ptr<const DeflateCache::Bytes>> got(kPorts);
    std::vector<std::thread> ports;
    for (int p = 0; p < kPorts; ++p) ports.emplace_back([&, p] { got[p] = cache.deflated(p % 2 ? image : other); });
    for (auto& t : ports) t.join();

    for (int p = 0; p < kPorts; ++p) EXPECT_EQ(got[p], got[p % 2]) << "port " << p;
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(*got[1], deflate_best(image));
    EXPECT_EQ(*got[0], deflate_best(other));

    // Once no job holds it, the copy is gone; the next job compresses afresh.
    const std::weak_ptr<const DeflateCache::Bytes> first = got[1];
    got.clear();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(*cache.deflated(image), deflate_best(image));
}

// Workers push while the owner takes: every item arrives once, each worker's
// in its order; the owner is rung at most once per take, and never once the
// queue is closed.
TEST(WakeQueueConcurrency, EveryItemOnceInOrderAndOneWakePerBatch) {
    std::atomic<int> wakes{0};
    WakeQueue<std::pair<int, int>> queue([&] { ++wakes; });
    constexpr int kWorkers = 6, kEach = 500;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) queue.push({w, i});
        });
    std::map<int, int> next;
    int takes = 0;
    int seen = 0;
    while (seen < kWorkers * kEach) {
        queue.wait(std::chrono::milliseconds(20));
        ++takes;
        for (const auto& [w, i] : queue.take()) {
            EXPECT_EQ(i, next[w]++) << "worker " << w;
            ++seen;
        }
        EXPECT_LE(wakes.load(), takes + 1) << "one wake per batch";
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(seen, kWorkers * kEach);
    EXPECT_TRUE(queue.take().empty());

    const int before = wakes.load();
    queue.push({0, 0});
    EXPECT_EQ(wakes.load(), before + 1) << "the first push after a take rings";
    queue.push({0, 1});
    EXPECT_EQ(wakes.load(), before + 1) << "later pushes of the batch do not";
    (void)queue.take();
    queue.close();
    queue.push({0, 2});
    EXPECT_EQ(wakes.load(), before + 1) << "a closed queue rings nobody";
    EXPECT_EQ(queue.take().size(), 1u);
}
