/*
 * Checks which texts may name a log file and that jobs with the same name add to one file, while a
 * refused name creates none.
 */
#include "workspace/job_log.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

using quorben::test::read_text;
using test::InWorkDir;
class JobLog : public InWorkDir {};

TEST(JobLogMac, OnlyMacTextsNameAFile) {
    for (const char* ok : {"025A4E345678", "025a4e345678", "************"}) EXPECT_TRUE(is_job_log_mac(ok)) << ok;
    // The refused texts are empty, one character too short or too long, or hold a character such
    // as a slash or a G that would not belong in the name.
    for (const char* bad : {"", "025A4E34567", "025A4E3456789", "../../etc/pw", "025A4E34567G", "025A4E/45678"})
        EXPECT_FALSE(is_job_log_mac(bad)) << bad;
}

TEST_F(JobLog, AppendsJobsOfOneMacToOneFile) {
    EXPECT_TRUE(append_job_log("logs", "025A4E345678", "job one\n"));
    EXPECT_TRUE(append_job_log("logs", "025A4E345678", "job two\n"));
    EXPECT_EQ(read_text("logs/025A4E345678.txt"), "job one\njob two\n");
    // An empty name is refused before any file is made; otherwise a nameless ".txt" would appear
    // in the folder.
    EXPECT_FALSE(append_job_log("logs", "", "x"));
    EXPECT_FALSE(std::filesystem::exists("logs/.txt"));
}

} // namespace
} // namespace quorben::workspace
