/*
 * Exercises a MAC log kept as a CSV file: a count line, a heading line, then one numbered and
 * dated row per MAC. The first tests call save_mac in a single process and check the rows, the
 * repair of odd files and the error text. The last two fork children that hold mac_record_lock()
 * around each save, and the parent reads the file only after waitpid has reaped the writers, so it
 * never reads a file that is still changing.
 */
#include "engine/mac_record.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using namespace quorben::engine;
using quorben::test::read_text;
using quorben::test::write_text;

namespace {

// Splitting with getline drops the line ends, so a missing final newline cannot be seen in the
// result. A file that cannot be opened gives an empty vector, which is why callers check the size
// before they index.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

} // namespace

TEST(MacRecord, CreatesFileAndRecordsEachMacOnce) {
    quorben::test::TempDir dir;
    // The test does not create the configure folder, so the first save has to.
    const auto file = dir.path() / "configure" / "mac.csv";
    EXPECT_EQ(save_mac(file, "0200000000A1"), MacRecordResult::Recorded);
    EXPECT_EQ(save_mac(file, "0200000000A2"), MacRecordResult::Recorded);
    const std::string snapshot = read_text(file);
    EXPECT_EQ(save_mac(file, "0200000000A1"), MacRecordResult::AlreadyPresent);
    // An empty MAC gets the same answer as a repeat and adds no row, which the snapshot comparison
    // confirms.
    EXPECT_EQ(save_mac(file, ""), MacRecordResult::AlreadyPresent);

    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "TOTAL RECORD: 2");
    EXPECT_EQ(lines[1], "SN, MAC address, TIME");
    const std::regex record(R"((\d+), ([0-9A-F]{12}), \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    // The match refers into the matched string instead of copying it, so lines must stay alive and
    // unchanged while m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m, record)) << lines[2];
    EXPECT_EQ(m[1], "1");
    EXPECT_EQ(m[2], "0200000000A1");
    ASSERT_TRUE(std::regex_match(lines[3], m, record)) << lines[3];
    EXPECT_EQ(m[1], "2");

    EXPECT_EQ(read_text(file), snapshot); // the repeat left the file unchanged
}

TEST(MacRecord, CountLineAndOddFiles) {
    quorben::test::TempDir dir;
    // The new serial number is one above the larger of the stated count and the rows present: 7
    // stated with 3 rows gives 8, 1 stated with 2 rows gives 3. Without a count line the old row
    // is kept and a count line is put above it, but no heading is added, hence 3 lines.
    struct Case {
        const char* what;
        std::string content;
        std::string mac;
        std::string first_line;
        // Only the start of the last line is compared, because a new record ends in the time of
        // the save.
        std::string last_line_prefix;
        std::size_t lines;
    } cases[] = {
        {"count ahead of the records",
         "TOTAL RECORD: 7\nSN, MAC address, TIME\n1, AAAAAAAAAAA1, t\n2, AAAAAAAAAAA2, "
         "t\n3, AAAAAAAAAAA3, t\n",
         "BBBBBBBBBBB1", "TOTAL RECORD: 8", "8, BBBBBBBBBBB1, ", 6},
        {"count left stale by a kill",
         "TOTAL RECORD: 1\nSN, MAC address, TIME\n1, AAAAAAAAAAA1, t\n2, AAAAAAAAAAA2, "
         "t\n",
         "BBBBBBBBBBB1", "TOTAL RECORD: 3", "3, BBBBBBBBBBB1, ", 5},
        {"first line not a count: records kept", "1, AAAAAAAAAAA1, t\n", "BBBBBBBBBBB1", "TOTAL RECORD: 2",
         "2, BBBBBBBBBBB1, ", 3},
        {"substring of a header line counts as present", "TOTAL RECORD: 0\nSN, MAC address, TIME\n", "MAC addr",
         "TOTAL RECORD: 0", "SN, MAC address, TIME", 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto file = dir.path() / ("mac" + std::to_string(n++) + ".csv");
        write_text(file, c.content);
        save_mac(file, c.mac);
        const auto lines = lines_of(file);
        ASSERT_EQ(lines.size(), c.lines) << c.what;
        EXPECT_EQ(lines.front(), c.first_line) << c.what;
        EXPECT_EQ(lines.back().substr(0, c.last_line_prefix.size()), c.last_line_prefix) << c.what;
    }
}

TEST(MacRecord, UnwritableFolderIsAClearError) {
    quorben::test::TempDir dir;
    // A plain file under the folder's name makes the save fail for every user, root included,
    // which removing write permission would not.
    write_text(dir.path() / "configure", "a file where the folder should be");
    try {
        save_mac(dir.path() / "configure" / "mac.csv", "0200000000A1");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("mac.csv"), std::string::npos) << e.what();
    }
}

// Processes that share one working folder: every MAC once, serial numbers
// unique and dense, the count line right, no torn line. Each process records
// a range of MACs that overlaps its neighbour's, so some MACs are offered by
// two processes at once.
TEST(MacRecord, ProcessesSharingTheFileNeverDuplicateOrLoseARecord) {
    quorben::test::TempDir dir;
    const auto file = dir.path() / "configure" / "mac.csv";
    // Process 0 offers 0 to 29 and process 1 offers 20 to 49, so each pair of neighbours shares 10
    // MACs.
    constexpr int kProcesses = 4, kPerProcess = 30, kStep = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Test failures noted in a child do not reach the parent, so they are counted here and
            // handed over as the exit status. No exception may leave the loop either, or the child
            // would go on running the test program's code.
            int failures = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                // Twelve characters and the terminating null: p = 1, i = 0 gives 02AB00000014.
                char mac[13];
                std::snprintf(mac, sizeof mac, "02AB%08X", p * kStep + i);
                try {
                    // The lock covers the whole save, so no other process can write between the
                    // search for the MAC and the new row.
                    std::lock_guard guard(mac_record_lock());
                    save_mac(file, mac);
                } catch (...) {
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (const pid_t c : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a record step failed";
    }

    // 3 * 20 + 30 = 90 distinct MACs out of 120 offers, so the file has 92 lines with the two at
    // the top.
    constexpr int kDistinct = (kProcesses - 1) * kStep + kPerProcess;
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDistinct + 2));
    EXPECT_EQ(lines[0], "TOTAL RECORD: " + std::to_string(kDistinct));
    EXPECT_EQ(lines[1], "SN, MAC address, TIME");
    const std::regex record(R"((\d+), (02AB[0-9A-F]{8}), \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    std::map<std::string, int> seen;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, record)) << "torn or foreign line: " << lines[i];
        // The first record is at index 2 and has serial number 1.
        EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i - 1)) << "serial numbers run 1, 2, 3, ... in file order";
        ++seen[m[2]];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDistinct));
    for (const auto& [mac, n] : seen) EXPECT_EQ(n, 1) << mac;
    EXPECT_EQ(read_text(file).back(), '\n');
}

// A station killed (kill -9) while it records: every kill leaves a count line
// that equals the records below it, and no torn line. The writer records new
// MACs back to back, so nearly every kill lands inside a record step.
TEST(MacRecord, CountMatchesTheRecordsAfterEveryKill) {
    quorben::test::TempDir dir;
    const auto file = dir.path() / "configure" / "mac.csv";
    // One record exists before the first kill, so the file has at least three lines even if a
    // child dies before its first save.
    ASSERT_EQ(save_mac(file, "02CD00000000"), MacRecordResult::Recorded);
    const std::regex record(R"((\d+), (02CD[0-9A-F]{8}), \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    std::mt19937 rng(20261219);
    constexpr int kKills = 40;
    for (int kill = 1; kill <= kKills; ++kill) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned i = 0;; ++i) {
                char mac[13];
                // The kill number fills two hex digits and the masked counter six, so the text
                // stays at twelve characters and no round repeats another's MACs: kill 3, i = 10
                // gives 02CD0300000A.
                std::snprintf(mac, sizeof mac, "02CD%02X%06X", kill, i & 0xFFFFFFu);
                std::lock_guard guard(mac_record_lock());
                save_mac(file, mac);
            }
        }
        // Spreads the kills over the record step; nothing waits on time.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 8000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        const auto lines = lines_of(file);
        ASSERT_GE(lines.size(), 3u) << "kill " << kill;
        EXPECT_EQ(lines[1], "SN, MAC address, TIME");
        for (std::size_t i = 2; i < lines.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, record)) << "kill " << kill << ": torn line " << lines[i];
        }
        ASSERT_EQ(lines[0], "TOTAL RECORD: " + std::to_string(lines.size() - 2)) << "after kill " << kill;
    }
}
