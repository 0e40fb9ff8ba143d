// Stations of virtual chips writing into one line database through
// quorben-cli: every chip recorded once with a serial number of the line,
// records kept through a database outage and through a killed station.
#include "cli_run.h"
#include "link/checksums.h"
#include "pg_test_server.h"
#include "records/journal.h"
#include "records/pg_store.h"
#include "test_files.h"
#include "vchip_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <thread>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs quorben-cli as child processes against virtual chips and compares what the job logs, the
// station's journal and the line database say. A Station is built first, which lays out its
// folder, image and settings; add_chip then starts chips and collects their ports, and args()
// turns those ports into one command line. Tests clear the ports between runs, so that a later run
// writes only a new chip while the earlier MACs stay available for the checks. Images come from a
// seeded generator: the same seed gives the same bytes, so the expected MD5 can be computed here.
std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Twelve hex digits and the terminator fill the buffer exactly. Station 1, port 20 gives
// 025A4E010014; the station must stay below 256 and the port below 65536, or snprintf cuts off the
// end and MACs could collide.
std::string mac_of(int station, int port) {
    char buf[13];
    std::snprintf(buf, sizeof buf, "025A4E%02X%04X", station, port);
    return buf;
}

enum class Pace { Fast, Wire }; // Wire: bytes take their time at 115200 baud

// One station: its own working folder, settings naming the line database,
// and a virtual chip per port.
struct Station {
    // Must stay declared before work: members are initialised in declaration order, and work is
    // built from name.
    std::string name;
    fs::path work;
    std::vector<std::unique_ptr<VchipProcess>> chips;
    std::vector<std::string> macs; // by chip made, from 1
    std::vector<std::string> base{"download", "--chip", "ZAN7100", "--image", "app.bin@0x10000", "--baud", "115200"};
    // Kept apart from chips and macs, which only grow: clearing it drops the earlier chips from
    // the next command line while their processes and MACs remain.
    std::vector<std::string> ports; // of the next run

    std::vector<std::string> args() const {
        std::vector<std::string> a = base;
        for (const std::string& p : ports) a.insert(a.end(), {"--port", p});
        return a;
    }

    // Prepares the folder for a run: the image that base names as app.bin, and the settings with
    // the [LINE_RECORD] section. That section ends the file, so a setting appended later falls
    // into it.
    Station(const fs::path& root, int index, const std::string& conninfo, const std::vector<std::uint8_t>& image)
        : name("station-" + std::to_string(index)), work(root / name) {
        fs::create_directories(work);
        write_file(work / "app.bin", image);
        write_text(work / "configure/zan7100/utility.conf",
                   "[LINE_RECORD]\ndatabase = " + conninfo + "\nstation = " + name + "\n");
        base.insert(base.end(), {"--workdir", work.string()});
    }

    // Starts one chip and queues its port for the next run. Call it with n counting up from 1,
    // since tests look up chip n at macs[n - 1]. The state folder sits beside the work folder,
    // which keeps the chip's files apart from the station's.
    void add_chip(int station_index, int n, Pace pace, std::vector<std::string> extra = {}) {
        const fs::path state = work.parent_path() / (name + "-chip" + std::to_string(n));
        fs::create_directories(state);
        macs.push_back(mac_of(station_index, n));
        std::string colons;
        for (std::size_t i = 0; i < macs.back().size(); i += 2) colons += (i ? ":" : "") + macs.back().substr(i, 2);
        std::vector<std::string> a{"--chip", "ZAN7100", "--pty", "--state", state.string(), "--mac", colons};
        if (pace == Pace::Fast) a.push_back("--no-pace");
        a.insert(a.end(), extra.begin(), extra.end());
        chips.push_back(std::make_unique<VchipProcess>(a));
        ports.push_back(chips.back()->port());
    }

    // Empty text for a log that does not exist yet lets the polling in the killed-station test
    // count that chip as not passed.
    std::string log_of(const std::string& mac) const {
        const fs::path p = work / "logs" / (mac + ".txt");
        return fs::exists(p) ? read_text(p) : std::string();
    }
    std::vector<records::LineRecord> journal() const {
        return records::Journal(work / records::kJournalPath).read().records;
    }
};

// A row of the records command's yield per station.
std::string station_row(const std::string& name, int pass, int fail, double yield) {
    // Repeats the column widths of the command's table: name padded to 20, counts right-aligned in
    // 6, yield in 5 with one decimal. The test searches for the row as plain text, so a change of
    // that layout must be made here too.
    return fmt::format("{:<20} {:>6} {:>6} {:>5.1f}%", name, pass, fail, yield);
}

// Holds a list per MAC and not a single record, so that a chip stored twice shows up as a size of
// 2.
std::map<std::string, std::vector<records::StoredRecord>> by_mac(const std::vector<records::StoredRecord>& all) {
    std::map<std::string, std::vector<records::StoredRecord>> out;
    for (const auto& s : all) out[s.record.mac].push_back(s);
    return out;
}

// Polls every 50 ms. The last call after the deadline catches a condition that came true during
// the final sleep, and means done runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

long long jobs_stored(const std::string& conninfo) {
    try {
        return std::stoll(sql(conninfo, "SELECT count(*) FROM line_jobs")[0][0]);
    } catch (const std::exception&) {
        return 0; // no schema yet
    }
}

TEST(RecordsLine, ThreeStationsOfTwentyPortsRecordEveryChipOnceWithDenseSerialNumbers) {
    TestDatabase db(fixture_server());
    TempDir tmp;
    const auto image = random_image(0x2000, 7);
    const std::string md5 = zantool::md5_hex(image);
    constexpr int kStations = 3;
    constexpr int kPorts = 20;
    std::vector<std::unique_ptr<Station>> stations;
    for (int s = 1; s <= kStations; ++s) {
        stations.push_back(std::make_unique<Station>(tmp.path(), s, db.conninfo(), image));
        // Only the last port of each station gets the fault, so 57 of 60 chips pass and 3 fail.
        // That is 19 of 20 at each station, the 95.0% expected below.
        for (int n = 1; n <= kPorts; ++n)
            stations.back()->add_chip(s, n, Pace::Fast,
                                      n == kPorts ? std::vector<std::string>{"--fault", "bad-md5"}
                                                  : std::vector<std::string>{});
    }
    std::vector<std::unique_ptr<CliProcess>> runs;
    // Starts every station before waiting for any, so that their jobs overlap and compete for
    // serial numbers. Waiting inside this loop would run the stations one after another.
    for (const auto& s : stations) runs.push_back(std::make_unique<CliProcess>(s->args(), tmp.path()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const CliResult r = runs[i]->wait(280s);
        EXPECT_EQ(r.status, 1) << "the last port of each station fails\n" << r.out << r.err;
        EXPECT_EQ(r.err.find("wait in"), std::string::npos) << "nothing waits in the journal\n" << r.err;
    }

    const auto all = records::PgStore(db.conninfo()).all_records();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kStations * kPorts));
    const auto macs = by_mac(all);
    std::vector<long long> serials;
    for (int s = 1; s <= kStations; ++s) {
        const Station& st = *stations[static_cast<std::size_t>(s - 1)];
        for (int n = 1; n <= kPorts; ++n) {
            const std::string& mac = st.macs[static_cast<std::size_t>(n - 1)];
            const auto it = macs.find(mac);
            ASSERT_NE(it, macs.end()) << mac;
            ASSERT_EQ(it->second.size(), 1U) << mac << " recorded once";
            const records::StoredRecord& got = it->second.front();
            const records::LineRecord& r = got.record;
            // The record says what the job's own log says.
            const std::string log = st.log_of(mac);
            ASSERT_FALSE(log.empty()) << mac;
            const bool log_passed = log.find("Download result: PASS") != std::string::npos;
            EXPECT_EQ(r.passed, log_passed) << mac;
            EXPECT_EQ(r.passed, n != kPorts) << mac;
            EXPECT_EQ(r.state, r.passed ? "ZAN_DL_FINISH" : "ZAN_DL_DOWNLOAD_ERROR") << mac;
            EXPECT_EQ(r.station, st.name);
            EXPECT_EQ(r.port, st.chips[static_cast<std::size_t>(n - 1)]->port());
            EXPECT_EQ(r.port_number, n);
            EXPECT_EQ(r.chip, "ZAN7100");
            EXPECT_EQ(r.images, (std::vector<records::RecordImage>{{"app.bin", 0x10000, md5}}));
            EXPECT_EQ(r.crc32.size(), 8U);
            // Only a pass gets a serial number. One spent on a failed job would leave a gap in the
            // dense sequence checked after the loop.
            if (r.passed) {
                EXPECT_TRUE(r.message.empty()) << r.message;
                ASSERT_TRUE(got.serial) << mac;
                serials.push_back(*got.serial);
            } else {
                EXPECT_FALSE(got.serial);
                // Compares only the text before the first carriage return, as the message may go
                // on after it; without one, find returns npos and the whole message is compared.
                EXPECT_EQ(r.message.substr(0, r.message.find('\r')), "19-verify md5 check fail");
            }
        }
        EXPECT_TRUE(st.journal().empty());
    }
    // The numbers were collected station by station, but the stations drew them while running side
    // by side, so they are sorted before the comparison with 1 to 57.
    std::sort(serials.begin(), serials.end());
    std::vector<long long> dense(serials.size());
    std::iota(dense.begin(), dense.end(), 1);
    EXPECT_EQ(serials, dense) << "one numbering for the whole line, without gaps or repeats";

    // The line's figures and the CSV export, from any station.
    const CliResult figures =
        run_cli({"records", "--chip", "ZAN7100", "--workdir", stations[0]->work.string()}, tmp.path());
    ASSERT_EQ(figures.status, 0) << figures.err;
    EXPECT_NE(figures.out.find("from the line database"), std::string::npos) << figures.out;
    EXPECT_NE(figures.out.find("PASS 57  FAIL 3  yield 95.0%"), std::string::npos) << figures.out;
    for (const auto& s : stations)
        EXPECT_NE(figures.out.find(station_row(s->name, 19, 1, 95.0)), std::string::npos) << figures.out;
    EXPECT_NE(figures.out.find("CHIPS PER HOUR (UTC)"), std::string::npos);
    const auto failure = figures.out.find("FAILURES BY MESSAGE\n  jobs  message\n     3  ");
    EXPECT_NE(failure, std::string::npos) << figures.out;
    const CliResult csv =
        run_cli({"records", "--chip", "ZAN7100", "--workdir", stations[1]->work.string(), "--csv", "-"}, tmp.path());
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out_lines().size(), 1U + kStations * kPorts) << csv.out;
}

TEST(RecordsLine, ADatabaseStoppedMidRunGetsEveryRecordOnceInTheJournalsOrder) {
    // This test pauses its server, so it uses one of its own; pausing the one from fixture_server
    // would stop it for other tests too.
    PrivateServer server;
    TempDir tmp;
    // Ports 1-6 finish at once; 7-20 take seconds on the wire, so they end while the server is away.
    Station st(tmp.path(), 1, server.conninfo(), random_image(0xC000, 11));
    // The image is 0xC000, or 49152, bytes. At 115200 baud and ten bits a byte the wire carries
    // 11520 bytes a second, so a paced chip needs over 4 s for the image alone, and that is the
    // time in which the server is paused.
    for (int n = 1; n <= 20; ++n) st.add_chip(1, n, n <= 6 ? Pace::Fast : Pace::Wire);
    CliProcess run(st.args(), tmp.path());
    // Waits for a first stored job before the pause, so that the run leaves both kinds of record:
    // some in the database and the rest in the journal.
    ASSERT_TRUE(eventually([&] { return jobs_stored(server.conninfo()) >= 1; }, 120s)) << run.output_so_far();
    server.pause();
    const CliResult r = run.wait(280s);
    EXPECT_EQ(r.status, 0) << "chips pass while their records wait\n" << r.out << r.err;
    EXPECT_NE(r.err.find("wait in configure/line-records.journal"), std::string::npos) << r.err;
    const auto waiting = st.journal();
    ASSERT_FALSE(waiting.empty());

    server.resume();
    // The station's next job replays the journal, then records itself behind it.
    st.ports.clear();
    st.add_chip(1, 21, Pace::Fast);
    const CliResult again = run_cli(st.args(), tmp.path());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(st.journal().empty());

    const auto all = records::PgStore(server.conninfo()).all_records();
    ASSERT_EQ(all.size(), 21U) << "none lost, none doubled";
    const auto macs = by_mac(all);
    for (const std::string& mac : st.macs) {
        ASSERT_EQ(macs.count(mac), 1U) << mac;
        EXPECT_EQ(macs.at(mac).size(), 1U) << mac;
    }
    EXPECT_EQ(macs.size(), 21U);
    // In store order: the records that were stored at once, then the journal's in its order, then the new job.
    std::vector<std::string> order;
    for (const auto& s : all) order.push_back(s.record.id);
    std::vector<std::string> journal_order;
    for (const auto& w : waiting) journal_order.push_back(w.id);
    // Skips what was stored before the pause. With 14 records waiting, 21 - 1 - 14 is 6, so
    // entries 6 to 19 must equal the journal and entry 20 is the new chip.
    const std::size_t first = order.size() - 1 - journal_order.size();
    EXPECT_EQ(std::vector<std::string>(order.begin() + static_cast<long>(first), order.end() - 1), journal_order);
    EXPECT_EQ(all.back().record.mac, st.macs.back());
    // Position and serial number agree only because all 21 chips pass: a failed job takes up a row
    // but no number.
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(all[i].serial) << all[i].record.mac;
        EXPECT_EQ(*all[i].serial, static_cast<long long>(i) + 1) << "serial numbers follow the store order";
    }
}

TEST(RecordsLine, AStationKilledMidRunLosesNoRecordOfAChipThatPassed) {
    TestDatabase db(fixture_server());
    TempDir tmp;
    Station st(tmp.path(), 1, db.conninfo(), random_image(0xC000, 21));
    for (int n = 1; n <= 20; ++n) st.add_chip(1, n, n <= 10 ? Pace::Fast : Pace::Wire);
    std::vector<std::string> passed;
    {
        CliProcess run(st.args(), tmp.path());
        const auto passed_logs = [&] {
            std::vector<std::string> out;
            for (const std::string& mac : st.macs)
                if (st.log_of(mac).find("Download result: PASS") != std::string::npos) out.push_back(mac);
            return out;
        };
        ASSERT_TRUE(eventually([&] { return passed_logs().size() >= 5; }, 120s)) << run.output_so_far();
        run.signal(SIGKILL);
        (void)run.wait(30s);
        // Read again once the process is gone, because more chips may have passed between the last
        // poll and the kill, and their records must have survived too.
        passed = passed_logs();
    }
    ASSERT_GE(passed.size(), 5U);
    ASSERT_LT(passed.size(), 20U) << "killed mid-run";

    // Every chip whose log says it passed has its one record in the database
    // or the journal (a record in both was stored just before the kill: the
    // replay acknowledges it).
    std::map<std::string, std::set<std::string>> kept; // MAC -> record ids
    // Ids go into a set, so a record found both here and in the journal counts once, while two
    // different records for one chip give a size of 2.
    for (const auto& s : records::PgStore(db.conninfo()).all_records())
        if (s.record.passed) kept[s.record.mac].insert(s.record.id);
    for (const auto& r : st.journal())
        if (r.passed) kept[r.mac].insert(r.id);
    // For a MAC with no record, operator[] makes an empty set, so a lost record fails here as size
    // 0.
    for (const std::string& mac : passed) EXPECT_EQ(kept[mac].size(), 1U) << mac;

    // The station's next run takes what waits into the database.
    st.ports.clear();
    st.add_chip(1, 21, Pace::Fast);
    const CliResult again = run_cli(st.args(), tmp.path());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // After the replay the one-record rule must hold in the database alone; a journal record
    // stored a second time would show as a size of 2.
    const auto macs = by_mac(records::PgStore(db.conninfo()).all_records());
    for (const std::string& mac : passed) {
        ASSERT_EQ(macs.count(mac), 1U) << mac;
        EXPECT_EQ(macs.at(mac).size(), 1U) << mac;
        EXPECT_TRUE(macs.at(mac).front().record.passed);
        EXPECT_TRUE(macs.at(mac).front().serial) << mac;
    }
}

// Without a database that answers: by default the chip passes and the run
// says its record waits; with pass_while_journaled off the pass is held back
// by a numbered message. A password in the setting is refused before any port opens.
struct AwayCase {
    std::string name;
    std::string extra_setting;
    std::string database; // empty: a server that is not there
    // 0 when the chip passes, 1 when its pass is held back, 2 when the setting is refused.
    int status;
    bool passed;
};

std::ostream& operator<<(std::ostream& out, const AwayCase& c) { return out << c.name; }

class RecordsAway : public ::testing::TestWithParam<AwayCase> {};

TEST_P(RecordsAway, AChipWhoseRecordWaitsPassesOnlyIfTheSettingAllows) {
    const AwayCase& c = GetParam();
    TempDir tmp;
    // Given a host that is a path, libpq looks for a Unix socket in that folder. The folder does
    // not exist, so connecting fails with no network involved.
    Station st(tmp.path(), 1,
               c.database.empty() ? "host=" + (tmp.path() / "no-server").string() + " port=5432 user=quorben"
                                  : c.database,
               random_image(0x2000, 31));
    if (!c.extra_setting.empty())
        write_text(st.work / "configure/zan7100/utility.conf",
                   read_text(st.work / "configure/zan7100/utility.conf") + c.extra_setting + "\n");
    write_text(st.work / "configure/zan7100/spi_download.conf", "[MAC_SAVE]\nmac_save_enable = True\n");
    st.add_chip(1, 1, Pace::Fast);
    std::vector<std::string> args = st.args();
    args.push_back("--json");
    const CliResult r = run_cli(args, tmp.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 2) {
        EXPECT_NE(r.err.find("password file"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("pwsecret"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(st.work / "logs")) << "no port was opened";
        return;
    }
    // Guards the loop below: if the output held no summary event, its checks would not run and
    // nobody would notice.
    bool summary = false;
    for (const std::string& line : r.out_lines()) {
        const auto j = nlohmann::json::parse(line);
        if (j["event"] != "summary") continue;
        summary = true;
        EXPECT_EQ(j["passed"], c.passed) << line;
        if (!c.passed) {
            EXPECT_EQ(j["message"], "21-line record not stored") << line;
        }
    }
    EXPECT_TRUE(summary) << r.out;
    EXPECT_NE(r.err.find("1 record(s) wait in configure/line-records.journal"), std::string::npos) << r.err;
    const auto waiting = st.journal();
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_TRUE(waiting[0].passed) << "the record says what the chip did";
    const std::string log = st.log_of(st.macs[0]);
    EXPECT_EQ(log.find("21-line record not stored") != std::string::npos, !c.passed) << log;

    // The station's own figures: the journal's record, and its CSV record's line for the same chip counted once.
    ASSERT_NE(read_text(st.work / "configure/mac.csv").find(st.macs[0]), std::string::npos);
    // The chip is now known to be in both the journal and the CSV file, so PASS 1 shows that the
    // two were matched by chip; adding them up would give PASS 2.
    const CliResult own =
        run_cli({"records", "--chip", "ZAN7100", "--workdir", st.work.string(), "--station"}, tmp.path());
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.out.find("from station station-1"), std::string::npos) << own.out;
    EXPECT_NE(own.out.find("PASS 1  FAIL 0  yield 100.0%"), std::string::npos) << own.out;
    EXPECT_EQ(waiting[0].mac, st.macs[0]);
}

INSTANTIATE_TEST_SUITE_P(Settings, RecordsAway,
                         ::testing::Values(AwayCase{"PassesByDefault", "", "", 0, true},
                                           AwayCase{"HeldWhenNotAllowed", "pass_while_journaled = False", "", 1, false},
                                           AwayCase{"PasswordRefused", "", "host=dbhost user=station password=pwsecret",
                                                    2, false}),
                         [](const auto& i) { return i.param.name; });

} // namespace
} // namespace quorben::test
