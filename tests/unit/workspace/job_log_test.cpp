#include "workspace/job_log.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>
#include <thread>

namespace quorben::workspace {
namespace {

using test::InWorkDir;
class JobLog : public InWorkDir {};

TEST(JobLogMac, OnlyMacTextsNameAFile)
{
    for (const char* ok : {"A4CF12345678", "a4cf12345678", "************"})
        EXPECT_TRUE(is_job_log_mac(ok)) << ok;
    for (const char* bad : {"", "A4CF1234567", "A4CF123456789", "../../etc/pw", "A4CF1234567G", "A4CF12/45678"})
        EXPECT_FALSE(is_job_log_mac(bad)) << bad;
}

TEST_F(JobLog, AppendsJobsOfOneMacToOneFile)
{
    EXPECT_TRUE(append_job_log("logs", "A4CF12345678", "job one\n"));
    EXPECT_TRUE(append_job_log("logs", "A4CF12345678", "job two\n"));
    const auto text = read_file("logs/A4CF12345678.txt");
    EXPECT_EQ(std::string(text.begin(), text.end()), "job one\njob two\n");
    EXPECT_FALSE(append_job_log("logs", "", "x"));
    EXPECT_FALSE(std::filesystem::exists("logs/.txt"));
}

TEST_F(JobLog, ParallelJobsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kJobs = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string line(2000, static_cast<char>('a' + t));
            for (int j = 0; j < kJobs; ++j)
                ASSERT_TRUE(append_job_log("logs", "A4CF12345678", line + "\n"));
        });
    for (auto& th : threads)
        th.join();
    const auto bytes = read_file("logs/A4CF12345678.txt");
    std::string text(bytes.begin(), bytes.end());
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        const auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_EQ(nl - pos, 2000u);
        EXPECT_EQ(text.find_first_not_of(text[pos], pos), nl);
        pos = nl + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kJobs));
}

} // namespace
} // namespace quorben::workspace
