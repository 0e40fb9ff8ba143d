// Settings and loggers used from several threads at once, as the headless
// tool does when it builds one engine per port in parallel.
#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/ini_document.h"
#include "config/my_logger.h"
#include "config/param_save_load.h"
#include "temp_workdir.h"

using namespace quorben::config;
using quorben::test::read_text;
using quorben::test::TempWorkdir;

// Each save writes 200 keys whose values are all one letter, A or B by turns. A file caught half
// written would show as a parse error, a missing key or a mix of letters.
TEST(ConfigConcurrency, ReaderNeverSeesAHalfWrittenFile) {
    TempWorkdir wd;
    const auto params = [](char letter) {
        ParamDict d;
        for (int i = 0; i < 200; ++i) d.emplace_back("key" + std::to_string(i), std::string(100, letter));
        return d;
    };
    ASSERT_TRUE(conf_save_param("ZAN50", "multi", "BULK", params('A')));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) conf_save_param("ZAN50", "multi", "BULK", params(i % 2 ? 'A' : 'B'));
        done = true;
    });
    int reads = 0;
    // Goes on until the writer is done, and for at least 20 reads in case the writer finishes
    // first.
    while (!done || reads < 20) {
        const std::string text = read_text("configure/zan50/multi_download.conf");
        const IniParseResult r = parse_ini(text);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.doc.sections().size(), 1u);
        const auto& keys = r.doc.sections()[0].keys;
        ASSERT_EQ(keys.size(), 200u);
        for (const auto& kv : keys) ASSERT_EQ(kv.second, keys[0].second);
        ++reads;
    }
    writer.join();
}

// Four threads change one file, each with 25 keys in its own section and 25 in the shared READ
// section. Each change has to read the file, add a key and write it back, so two overlapping
// changes without a lock would drop one of the keys.
TEST(ConfigConcurrency, ParallelSavesLoseNoUpdate) {
    TempWorkdir wd;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                conf_save_param("ZAN50R1", "utility", "S" + std::to_string(t), {{key, std::int64_t{i}}});
                // The key is missing, so this read writes its default i into the file: reads are
                // updates here too.
                conf_get_int("READ", key, i, "ZAN50R1", "utility");
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i) {
            const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
            // The saved values run from 0 to 24, so a result of -1 can only mean a lost key.
            EXPECT_EQ(conf_get_int("S" + std::to_string(t), key, -1, "ZAN50R1", "utility"), i);
            EXPECT_EQ(conf_get_int("READ", key, -1, "ZAN50R1", "utility"), i);
        }
}

TEST(ConfigConcurrency, LinesFromManyThreadsNeverInterleave) {
    TempWorkdir wd;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    // Sized before the threads start, and each thread assigns only its own element, so the vector
    // needs no lock.
    std::vector<Logger> first(kThreads);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &first] {
            // Two ids shared by all threads, created in a race.
            Logger log = logger_init(t % 2 ? "ZanDownloadThread_odd" : "ZanDownloadThread_even", "ZAN50M2", "multi");
            first[static_cast<std::size_t>(t)] = log;
            for (int i = 0; i < kLines; ++i)
                QB_LOG_ERROR(log, "thread {} line {} {}", t, i, std::string(80, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    const std::string out = testing::internal::GetCapturedStderr();
    // Threads 0 and 2 asked for the "even" id, 1 and 3 for the "odd" one; each pair must have got
    // the same logger object, whichever thread came first.
    EXPECT_EQ(first[0].get(), first[2].get());
    EXPECT_EQ(first[1].get(), first[3].get());
    // Group 3 takes the first letter of the text and \3{79} asks for 79 more of the same, 80 in
    // all, so a line with another thread's text mixed in does not match.
    const std::regex format(R"(^\[[^\]]+\]\[ZanDownloadThread_(odd|even)\]\[config_concurrency_test\.cpp\])"
                            R"(\[line:\d+\]\[ERROR\]: thread (\d) line \d+ ([a-d])\3{79}$)");
    std::istringstream in(out);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(std::regex_match(line, format)) << line;
    // 4 threads with 200 lines each make 800; fewer would mean that lines were lost.
    EXPECT_EQ(count, kThreads * kLines);
}
