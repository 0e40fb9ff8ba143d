// The factory page's view of the line records, without a window: the whole
// line's figures from the database, asked on the watch's own thread.
#include "pg_test_server.h"
#include "records/pg_store.h"
#include "sample_record.h"
#include "workspace/line_record_watch.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorben::test {
namespace {

using namespace std::chrono_literals;

// Polls because the watch answers from another thread. It gives up after 200 pauses of 50 ms,
// about 10 seconds, and asks once more at the end, so a condition met during the last pause still
// counts.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
}

TEST(RecordsWatch, ShowsTheWholeLineFromTheDatabaseAndFollowsIt) {
    TestDatabase db(fixture_server());
    records::PgStore store(db.conninfo());
    store.store(sample_record("025A4E000001", true, "bench-a"));
    store.store(sample_record("025A4E000002", true, "bench-b"));
    store.store(sample_record("025A4E000003", false, "bench-b"));
    workspace::LineRecordWatch watch(nullptr, db.conninfo(), 100ms);
    // Two passes and one fail give 2 / 3 = 66.7%. The failed chip is left out of the hour's
    // figure, and bench-b counts as one station though it sent two records. sample_record stamps
    // the current time, which puts the passes within the hour.
    const std::string expected = "whole line: PASS 2  FAIL 1  yield 66.7%, 2 chips in the last hour, 2 stations";
    EXPECT_TRUE(eventually([&] { return watch.line_text() == expected; })) << watch.line_text();
    // Stored after the watch has shown its first figures, so only a repeated query can bring the
    // new pass into the text.
    store.store(sample_record("025A4E000004", true, "bench-c"));
    EXPECT_TRUE(eventually([&] { return watch.line_text().find("PASS 3  FAIL 1") != std::string::npos; }))
        << watch.line_text();
    EXPECT_EQ(watch.waiting_text(), "");
}

TEST(RecordsWatch, SaysWhenTheDatabaseDoesNotAnswer) {
    // The socket directory does not exist, so connecting fails at once and the test needs no
    // fixture server.
    workspace::LineRecordWatch watch(nullptr, "host=/nonexistent-quorben-socket-dir port=5432 user=nobody", 100ms);
    EXPECT_TRUE(eventually([&] { return watch.line_text() == "whole line: the line database does not answer"; }))
        << watch.line_text();
}

TEST(RecordsWatch, Texts) {
    // With no job at all there is no ratio to show, so the yield is a dash.
    EXPECT_EQ(workspace::line_totals_text({0, 0, 0, 0}),
              "whole line: PASS 0  FAIL 0  yield -, 0 chips in the last hour, 0 stations");
    EXPECT_EQ(workspace::line_totals_text({1, 0, 1, 1}),
              "whole line: PASS 1  FAIL 0  yield 100.0%, 1 chips in the last hour, 1 station");
    EXPECT_EQ(workspace::waiting_records_text(0), "");
    EXPECT_EQ(workspace::waiting_records_text(1), "1 record waits in the journal for the line database");
    EXPECT_EQ(workspace::waiting_records_text(5), "5 records wait in the journal for the line database");
}

} // namespace
} // namespace quorben::test
