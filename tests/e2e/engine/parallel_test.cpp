// Several ports in one process: parallel jobs with a GUI-like polling thread,
// distinct MACs in one MAC record, and stops from another thread.
#include "e2e_fixture.h"

#include "engine/mac_record.h"

#include <set>

using namespace quorben::engine;
using namespace std::chrono_literals;
using quorben::engine::testing::EngineE2E;
using quorben::test::read_file;

using Parallel = EngineE2E;

// Each worker runs one blocking factory-mode job on its own chip and engine, while a separate
// thread polls all the engines. Flash contents and the shared MAC record are checked only after
// every thread has joined.
TEST_F(Parallel, PortsDownloadAtOnceAndRecordDistinctMacs) {
    write_conf("zan7100", "multi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    constexpr int kPorts = 4;
    std::vector<std::unique_ptr<quorben::test::VirtualChip>> chips;
    std::vector<std::unique_ptr<ZAN7100Downloader>> engines;
    for (int i = 0; i < kPorts; ++i) {
        // The last MAC byte is i + 1 in hex, so port 0 gets 02:00:00:00:20:01 and its identity
        // must read 020000002001.
        chips.push_back(start_chip({"--no-pace", "--mac", fmt::format("02:00:00:00:20:{:02X}", i + 1)},
                                   "chip" + std::to_string(i)));
        engines.push_back(std::make_unique<ZAN7100Downloader>("COM6", 115200, "multi", "ZAN7100", i + 1));
    }
    const std::string app = write_image("app.bin", 96 * 1024, 21, false, true);

    // The GUI thread: polls every engine and reads the announced identity.
    std::atomic<bool> polling{true};
    // Counts engines, not polls: the seen[i] guard lets each engine add one at most, so the final
    // value can be compared with kPorts.
    std::atomic<int> seen_downloading{0};
    std::thread gui([&] {
        std::vector<bool> seen(kPorts, false);
        while (polling) {
            for (int i = 0; i < kPorts; ++i) {
                const DlState s = engines[i]->state();
                const auto done = engines[i]->process_num();
                const auto total = engines[i]->total_len();
                (void)done;
                (void)total;
                // ZAN_DL_FINISH counts too, because an unpaced job can pass through the earlier
                // states between two polls.
                if ((s == ZAN_DL_DOWNLOADING || s == ZAN_DL_VERIFY || s == ZAN_DL_FINISH) && !seen[i]) {
                    // The identity is published before the state that announces it.
                    const ChipIdentity id = engines[i]->identity();
                    EXPECT_EQ(id.ZAN_MAC, fmt::format("0200000020{:02X}", i + 1));
                    EXPECT_NE(id.flash_device_id, -1);
                    seen[i] = true;
                    ++seen_downloading;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    });

    std::vector<std::thread> workers;
    for (int i = 0; i < kPorts; ++i)
        workers.emplace_back([&, i] {
            engines[i]->clear_stop_flag();
            engines[i]->flash_download_test(chips[i]->port(), 921600, {{app, 0x10000}}, true, true, false, true,
                                            mac_record_lock());
        });
    // Workers are joined before polling is cleared, so the poller keeps reading while any job is
    // still running.
    for (auto& w : workers) w.join();
    polling = false;
    gui.join();

    for (int i = 0; i < kPorts; ++i) {
        EXPECT_EQ(engines[i]->state(), ZAN_DL_FINISH) << engines[i]->log_history();
        EXPECT_EQ(flash_bytes("chip" + std::to_string(i), 0x10000, 96 * 1024), read_file(app));
    }
    EXPECT_EQ(seen_downloading.load(), kPorts);

    std::ifstream csv("configure/mac.csv");
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "TOTAL RECORD: " + std::to_string(kPorts));
    // The second line is read and dropped; the records start on the third.
    std::getline(csv, line);
    std::set<std::string> macs;
    std::set<int> numbers;
    // stoi stops at the comma, and the MAC is the 12 characters after the first ", ". A row
    // starting "3, 020000002002" gives 3 and 020000002002. Sets are used because jobs may finish
    // in any order.
    while (std::getline(csv, line)) {
        numbers.insert(std::stoi(line));
        macs.insert(line.substr(line.find(", ") + 2, 12));
    }
    EXPECT_EQ(macs.size(), static_cast<std::size_t>(kPorts));
    // A repeated number or MAC would shrink its set. The numbers are written out here, so this
    // line must change along with kPorts.
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4}));
}

TEST_F(Parallel, StopFromAnotherThreadEndsEveryJob) {
    constexpr int kPorts = 3;
    std::vector<std::unique_ptr<quorben::test::VirtualChip>> chips;
    std::vector<std::unique_ptr<ZAN7100Downloader>> engines;
    for (int i = 0; i < kPorts; ++i) {
        // Paced chips at 115200: the write runs long enough to be stopped in the middle.
        chips.push_back(start_chip({}, "chip" + std::to_string(i)));
        engines.push_back(std::make_unique<ZAN7100Downloader>("COM6", 115200, "multi", "ZAN7100", i + 1));
    }
    // Random bytes do not compress, so 512 KB at 115200 baud, about 11.5 KB/s, keeps a job writing
    // for some 45 seconds.
    const std::string app = write_image("app.bin", 512 * 1024, 22, false, true);
    std::vector<std::thread> workers;
    for (int i = 0; i < kPorts; ++i)
        workers.emplace_back([&, i] {
            // The flag is cleared before the job starts, and the stop is sent only once every
            // engine shows progress, so this clear cannot wipe out that stop.
            engines[i]->clear_stop_flag();
            engines[i]->flash_download_test(chips[i]->port(), 115200, {{app, 0x10000}}, true, true, false, true,
                                            mac_record_lock());
        });
    for (int i = 0; i < kPorts; ++i) ASSERT_TRUE(wait_until([&] { return engines[i]->process_num() > 0; }, 90s)) << i;
    std::thread gui([&] {
        for (auto& e : engines) e->stop_download();
    });
    gui.join();
    for (auto& w : workers) w.join();
    for (auto& e : engines) {
        EXPECT_EQ(e->state(), ZAN_DL_STOP);
        // Progress short of the total shows that the stop cut the write off rather than arriving
        // after its end.
        EXPECT_LT(e->process_num(), e->total_len());
    }
}
