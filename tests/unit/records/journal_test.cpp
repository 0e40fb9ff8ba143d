// The station's journal of line records: whole lines in order, removed only
// from the head and only once acknowledged, a torn last line kept aside.
#include "records/journal.h"
#include "records/pg_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <thread>

namespace quorben::test {
namespace {

using records::Journal;
using records::LineRecord;

LineRecord record(int n) {
    LineRecord r;
    r.id = records::new_record_id();
    r.mac = "025A4E0000" + std::to_string(10 + n);
    r.chip = "ZAN7100";
    r.station = "bench-a";
    r.port = "/dev/pts/" + std::to_string(n);
    r.port_number = n;
    r.tool_version = "V1.2.3";
    r.time = "2026-12-19T21:30:0" + std::to_string(n % 10) + "Z";
    r.images = {{"boot, \"first\".bin", 0x1000, "00112233445566778899aabbccddeeff"}, {"app.bin", 0x10000, ""}};
    r.crc32 = "0A1B2C3D";
    r.state = n % 2 ? "ZAN_DL_FINISH" : "ZAN_DL_DOWNLOAD_ERROR";
    r.passed = n % 2 != 0;
    r.message = r.passed ? "" : "8-download data fail\r\r Tips:\r line two\n";
    return r;
}

std::vector<std::string> ids(const std::vector<LineRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
}

TEST(RecordsJournal, KeepsEveryFieldAndTheOrderOfAppends) {
    TempDir tmp;
    Journal j(tmp / "configure" / "line-records.journal");
    EXPECT_TRUE(j.read().records.empty()) << "a missing journal is empty";
    std::vector<LineRecord> written;
    for (int n = 1; n <= 5; ++n) {
        written.push_back(record(n));
        j.append(written.back());
    }
    const auto got = j.read();
    EXPECT_EQ(got.records, written);
    EXPECT_EQ(got.damaged, 0U);
}

TEST(RecordsJournal, AcknowledgedRecordsLeaveFromTheHeadOnlyAndOnlyOnce) {
    TempDir tmp;
    Journal j(tmp / "journal");
    std::vector<LineRecord> rs;
    for (int n = 1; n <= 4; ++n) {
        rs.push_back(record(n));
        j.append(rs.back());
    }
    // The third is not next after the first: it stays, and so does everything behind the gap.
    EXPECT_EQ(j.acknowledge({rs[0].id, rs[2].id}), 1U);
    EXPECT_EQ(ids(j.read().records), (std::vector<std::string>{rs[1].id, rs[2].id, rs[3].id}));
    // Acknowledging again what is gone changes nothing (a second replayer of the same records).
    EXPECT_EQ(j.acknowledge({rs[0].id}), 0U);
    EXPECT_EQ(j.acknowledge({rs[1].id, rs[2].id}), 2U);
    const LineRecord late = record(9);
    j.append(late);
    EXPECT_EQ(j.acknowledge({rs[3].id, late.id}), 2U);
    EXPECT_TRUE(j.read().records.empty());
}

TEST(RecordsJournal, ATornLastLineSwallowsNoRecordAndIsKeptAside) {
    TempDir tmp;
    Journal j(tmp / "journal");
    const LineRecord a = record(1);
    j.append(a);
    {
        std::ofstream f(j.path(), std::ios::app | std::ios::binary);
        f << R"({"id":"half-written","mac":"02)";
    }
    auto got = j.read();
    EXPECT_EQ(ids(got.records), std::vector<std::string>{a.id});
    EXPECT_EQ(got.damaged, 1U);

    const LineRecord b = record(2);
    j.append(b);
    got = j.read();
    EXPECT_EQ(ids(got.records), (std::vector<std::string>{a.id, b.id})) << "the new record stands on its own line";
    EXPECT_EQ(j.acknowledge({a.id}), 1U);
    EXPECT_EQ(ids(j.read().records), std::vector<std::string>{b.id});
    EXPECT_EQ(j.read().damaged, 0U);
    std::ifstream kept(j.damaged_path());
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, R"({"id":"half-written","mac":"02)");
}

TEST(RecordsJournal, ThreadsAppendingAtOnceLoseNothingAndKeepTheirOwnOrder) {
    TempDir tmp;
    Journal j(tmp / "journal");
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::vector<std::string>> made(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kEach; ++k) {
                    LineRecord r = record(t);
                    r.port_number = t;
                    made[static_cast<std::size_t>(t)].push_back(r.id);
                    j.append(r);
                }
            });
    }
    std::map<int, std::vector<std::string>> seen;
    for (const auto& r : j.read().records) seen[r.port_number].push_back(r.id);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], made[static_cast<std::size_t>(t)]);
}

struct SettingCase {
    std::string name;
    std::string setting;
    std::string conninfo; // empty: refused
};

std::ostream& operator<<(std::ostream& out, const SettingCase& c) { return out << c.name; }

class RecordsConnectionSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(RecordsConnectionSetting, BareNamesAreServicesAndPasswordsAreRefused) {
    const SettingCase& c = GetParam();
    if (c.conninfo.empty()) {
        EXPECT_THROW((void)records::connection_string(c.setting), std::invalid_argument);
        try {
            (void)records::connection_string(c.setting);
        } catch (const std::invalid_argument& e) {
            if (c.setting.find("pw") != std::string::npos) {
                EXPECT_NE(std::string(e.what()).find("password file"), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << "the password is not repeated";
            }
        }
    } else {
        EXPECT_EQ(records::connection_string(c.setting), c.conninfo);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RecordsConnectionSetting,
    ::testing::Values(SettingCase{"ServiceName", "line_a", "service=line_a"},
                      SettingCase{"KeywordString", "host=/run/db dbname=line user=station",
                                  "host=/run/db dbname=line user=station"},
                      SettingCase{"Uri", "postgresql://station@dbhost/line", "postgresql://station@dbhost/line"},
                      SettingCase{"PasswordKeyword", "host=dbhost password=pwsecret", ""},
                      SettingCase{"PasswordInUri", "postgresql://station:pwsecret@dbhost/line", ""},
                      SettingCase{"Unparsable", "host='unterminated", ""}),
    [](const auto& c) { return c.param.name; });

} // namespace
} // namespace quorben::test
