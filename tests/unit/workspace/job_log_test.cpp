#include "workspace/job_log.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

using quorben::test::read_text;
using test::InWorkDir;
class JobLog : public InWorkDir {};

TEST(JobLogMac, OnlyMacTextsNameAFile) {
    for (const char* ok : {"A4CF12345678", "a4cf12345678", "************"}) EXPECT_TRUE(is_job_log_mac(ok)) << ok;
    for (const char* bad : {"", "A4CF1234567", "A4CF123456789", "../../etc/pw", "A4CF1234567G", "A4CF12/45678"})
        EXPECT_FALSE(is_job_log_mac(bad)) << bad;
}

TEST_F(JobLog, AppendsJobsOfOneMacToOneFile) {
    EXPECT_TRUE(append_job_log("logs", "A4CF12345678", "job one\n"));
    EXPECT_TRUE(append_job_log("logs", "A4CF12345678", "job two\n"));
    EXPECT_EQ(read_text("logs/A4CF12345678.txt"), "job one\njob two\n");
    EXPECT_FALSE(append_job_log("logs", "", "x"));
    EXPECT_FALSE(std::filesystem::exists("logs/.txt"));
}

} // namespace
} // namespace quorben::workspace
