// The line database against a real PostgreSQL server: the schema made once
// under its version, a record stored once however often it is sent, the MAC
// rule, and serial numbers dense across stores writing at once.
#include "pg_test_server.h"
#include "records/pg_store.h"
#include "sample_record.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quorben::test {
namespace {

using records::LineRecord;
using records::PgStore;
using records::StoreResult;

TEST(RecordsStore, StationsStartingTogetherMakeTheSchemaOnce) {
    TestDatabase db(fixture_server());
    // Each thread writes only its own element and the vector never grows, so no lock is needed; -1
    // marks a station that never got an answer.
    std::vector<int> found(4, -1);
    {
        // The jthreads join when this block ends, so all four results are in before they are read
        // below.
        std::vector<std::jthread> stations;
        for (std::size_t i = 0; i < found.size(); ++i)
            stations.emplace_back([&, i] { found[i] = PgStore(db.conninfo()).ensure_schema(); });
    }
    // ensure_schema returns the version it found, 0 where there was none. Of four stations one
    // must see 0 and three the current version; two zeros would mean the schema was made twice.
    EXPECT_EQ(std::count(found.begin(), found.end(), 0), 1) << "one station made it, the others found it";
    EXPECT_EQ(std::count(found.begin(), found.end(), records::kSchemaVersion), 3);
    EXPECT_EQ(db.rows("SELECT version FROM quorben_schema"),
              (std::vector<std::vector<std::string>>{{std::to_string(records::kSchemaVersion)}}));
}

TEST(RecordsStore, ANewerSchemaIsRefusedWithWhatToDo) {
    TestDatabase db(fixture_server());
    ASSERT_EQ(PgStore(db.conninfo()).ensure_schema(), 0);
    db.rows("UPDATE quorben_schema SET version = 99");
    // A second store object, opened after the version was changed, so it meets the 99 from its
    // start.
    PgStore store(db.conninfo());
    try {
        store.store(sample_record("025A4E000001", true));
        FAIL() << "stored into a schema it does not know";
    } catch (const records::StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("update the tool"), std::string::npos) << e.what();
    }
    // The refusal has to come before any write, so the job table is still empty.
    EXPECT_EQ(db.count("SELECT count(*) FROM line_jobs"), 0);
}

TEST(RecordsStore, ARecordSentAgainIsAcknowledgedNotStoredTwice) {
    TestDatabase db(fixture_server());
    PgStore store(db.conninfo());
    const LineRecord r = sample_record("025A4E000001", true);
    // The same r, and so the same record id, is sent twice; a new sample_record would get an id of
    // its own and count as another job.
    EXPECT_EQ(store.store(r), StoreResult::Stored);
    // As after a crash between the database's commit and the journal's rewrite, from another process.
    EXPECT_EQ(PgStore(db.conninfo()).store(r), StoreResult::AlreadyStored);
    EXPECT_EQ(db.count("SELECT count(*) FROM line_jobs"), 1);
    EXPECT_EQ(db.rows("SELECT mac, serial FROM line_macs"),
              (std::vector<std::vector<std::string>>{{"025A4E000001", "1"}}));
    // The counter is checked beside the table, because a resend that used up a number would leave
    // a gap at the next new MAC.
    EXPECT_EQ(db.count("SELECT last_serial FROM line_counter"), 1);
    const auto back = store.all_records();
    ASSERT_EQ(back.size(), 1U);
    // Compares the whole record, so a field lost or altered on its way through the database shows
    // here.
    EXPECT_EQ(back[0].record, r);
    EXPECT_EQ(back[0].serial, 1);
}

TEST(RecordsStore, OnlyAPassWithANewMacTakesASerialNumber) {
    TestDatabase db(fixture_server());
    PgStore store(db.conninfo());
    // In order, the seven records take: no serial (failed), 1, none (MAC already numbered), none
    // (empty MAC), 2, 3, none (repeat again). Each has an id of its own, so all seven are stored
    // as jobs.
    for (const LineRecord& r :
         {sample_record("025A4E000001", false), sample_record("025A4E000001", true),
          sample_record("025A4E000001", true), sample_record("", true), sample_record("025A4E000002", true),
          sample_record("************", true), sample_record("************", true)})
        EXPECT_EQ(store.store(r), StoreResult::Stored);
    EXPECT_EQ(db.count("SELECT count(*) FROM line_jobs"), 7) << "every job is on record";
    EXPECT_EQ(
        db.rows("SELECT mac, serial FROM line_macs ORDER BY serial"),
        (std::vector<std::vector<std::string>>{{"025A4E000001", "1"}, {"025A4E000002", "2"}, {"************", "3"}}));
    // Serial 99 is free, so the number itself does not clash: the row is refused for repeating
    // what line_macs already holds for this MAC. sql() turns the server's error into the
    // exception.
    EXPECT_THROW(db.rows("INSERT INTO line_macs SELECT mac, 99, record_id, now() FROM line_jobs "
                         "WHERE passed AND mac = '025A4E000002'"),
                 std::runtime_error)
        << "the constraint holds whatever writes the table";
}

TEST(RecordsStore, StoresWritingAtOnceGetDenseSerialNumbersAndEachMacOnce) {
    TestDatabase db(fixture_server());
    constexpr int kStations = 6;
    constexpr int kEach = 30;
    {
        std::vector<std::jthread> stations;
        for (int s = 0; s < kStations; ++s)
            stations.emplace_back([&, s] {
                // Each thread opens its own store, so the writes compete in the database and not
                // within one object.
                PgStore store(db.conninfo());
                for (int k = 0; k < kEach; ++k) {
                    // Every station also writes a MAC that every other station writes.
                    char mac[13];
                    // Every third k gives a MAC shared by all stations: k = 3 is 025A4E000003
                    // everywhere. Otherwise the station number is mixed in: s = 2, k = 4 gives
                    // 2004, so 025A4E0007D4. Station 0 stays clear of the shared ones because its
                    // own k are not multiples of 3, and kEach below 1000 keeps the stations'
                    // ranges apart. Twelve digits and the terminator fill the 13 bytes.
                    std::snprintf(mac, sizeof mac, "025A4E%06X", k % 3 == 0 ? k : s * 1000 + k);
                    EXPECT_EQ(store.store(sample_record(mac, true, "bench-" + std::to_string(s))), StoreResult::Stored);
                }
            });
    }
    const long long macs = db.count("SELECT count(*) FROM line_macs");
    // 30 / 3 = 10 shared MACs plus 6 * (30 - 10) = 120 of the stations' own make 130.
    EXPECT_EQ(macs, kEach / 3 + kStations * (kEach - kEach / 3));
    // Dense follows from three checks together: 130 distinct serials, the lowest 1, the highest
    // 130, which leaves no room for a gap.
    EXPECT_EQ(db.count("SELECT count(DISTINCT serial) FROM line_macs"), macs);
    EXPECT_EQ(db.count("SELECT min(serial) FROM line_macs"), 1);
    EXPECT_EQ(db.count("SELECT max(serial) FROM line_macs"), macs);
    EXPECT_EQ(db.count("SELECT last_serial FROM line_counter"), macs);
    // Jobs are counted per record and not per MAC, so all 6 * 30 = 180 are there, the repeated
    // MACs included.
    EXPECT_EQ(db.count("SELECT count(*) FROM line_jobs"), kStations * kEach);
}

} // namespace
} // namespace quorben::test
