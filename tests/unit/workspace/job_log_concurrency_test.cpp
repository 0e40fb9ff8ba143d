// Parallel jobs appending to one job log; also run under the thread sanitizer.
#include "workspace/job_log.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>
#include <thread>

namespace quorben::workspace {
namespace {

using quorben::test::read_text;
using test::InWorkDir;
class JobLog : public InWorkDir {};

TEST_F(JobLog, ParallelJobsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kJobs = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread writes one letter of its own, 2000 times per line, so a line mixed from
            // two jobs shows up by length or by letter.
            const std::string line(2000, static_cast<char>('a' + t));
            for (int j = 0; j < kJobs; ++j) ASSERT_TRUE(append_job_log("logs", "025A4E345678", line + "\n"));
        });
    for (auto& th : threads) th.join();
    const std::string text = read_text("logs/025A4E345678.txt");
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        const auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_EQ(nl - pos, 2000u);
        // The first character that differs from the line's first one must be its newline.
        EXPECT_EQ(text.find_first_not_of(text[pos], pos), nl);
        pos = nl + 1;
    }
    // 8 threads with 50 jobs each must give 400 lines, so no append was lost.
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kJobs));
}

} // namespace
} // namespace quorben::workspace
