// A read pass parses each settings file once and answers the pass's reads
// from that parse, while what it writes back goes to the file as it is then.
#include "config/param_save_load.h"
#include "config/settings_read_pass.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorben::config;
using quorben::test::read_text;
using quorben::test::TempWorkdir;
using quorben::test::write_text;

// Relative path, so it points into the test's own folder only once a TempWorkdir exists. It
// matches the chip and name that the reads below pass.
const fs::path kMulti = "configure/zan50m1/multi_download.conf";

// Not a pure read: a key missing from the file is written back with `def`, so a call can change
// the file.
std::int64_t read_int(std::string_view key, std::int64_t def) {
    return conf_get_int("DOWNLOAD", key, def, "zan50m1", "multi");
}

// Used to tell whether the file was replaced between two moments: a new file moved into its place
// has another inode number. A missing file gives 0.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SettingsReadPass, ReadsInAPassComeFromOneParseOfTheFile) {
    TempWorkdir wd;
    write_text(kMulti, "[DOWNLOAD]\na = 1\nb = 2\n");
    {
        const SettingsReadPass pass;
        EXPECT_EQ(read_int("a", 0), 1);
        // Another writer changes the file: the pass does not read it again.
        write_text(kMulti, "[DOWNLOAD]\na = 10\nb = 20\n");
        // `b` was not asked for before the file changed, so getting 2 shows that the pass keeps
        // the whole parse and not just the values already read.
        EXPECT_EQ(read_int("b", 0), 2);
        EXPECT_EQ(read_int("a", 0), 1);
        EXPECT_EQ(read_text(kMulti), "[DOWNLOAD]\na = 10\nb = 20\n") << "reads answered by the pass write nothing";
    }
    EXPECT_EQ(read_int("a", 0), 10) << "after the pass every read parses the file afresh";
}

TEST(SettingsReadPass, AKeyThePassLacksIsWrittenBackIntoTheFileAsItIsNow) {
    TempWorkdir wd;
    write_text(kMulti, "[DOWNLOAD]\na = 1\n");
    const SettingsReadPass pass;
    EXPECT_EQ(read_int("a", 0), 1);
    write_text(kMulti, "[DOWNLOAD]\na = 2\n[OTHER]\nt = 9\n");
    // The pass has no `c`, so the default must be stored. The store starts from the file as it is
    // on disk, which is why `a = 2` and [OTHER] survive next to the new `c = 5`.
    EXPECT_EQ(read_int("c", 5), 5);
    EXPECT_EQ(read_text(kMulti), "[DOWNLOAD]\na = 2\nc = 5\n\n[OTHER]\nt = 9\n\n")
        << "the other writer's change is kept: no stale copy is written back";
    // What was written is the pass's copy now: no further read or write.
    const ino_t written = inode_of(kMulti);
    // The same read gave 1 earlier in this pass; the write-back replaced the pass's copy with the
    // merged content.
    EXPECT_EQ(read_int("a", 0), 2);
    // The differing default of 6 shows that the 5 comes from the stored key and not from the
    // argument.
    EXPECT_EQ(read_int("c", 6), 5);
    EXPECT_EQ(inode_of(kMulti), written);
}

TEST(SettingsReadPass, ASaveInAPassIsWhatItsLaterReadsSee) {
    TempWorkdir wd;
    write_text(kMulti, "[DOWNLOAD]\na = 1\n");
    const SettingsReadPass pass;
    EXPECT_EQ(read_int("a", 0), 1);
    // The save must also refresh the pass's copy, or the next read would still answer 1 from the
    // parse made before it.
    ASSERT_TRUE(conf_save_param("zan50m1", "multi", "DOWNLOAD", {{"a", ConfValue(std::int64_t{7})}}));
    EXPECT_EQ(read_int("a", 0), 7);
}

TEST(SettingsReadPass, APassBelongsToItsThreadAndAnInnerPassToTheOuterOne) {
    TempWorkdir wd;
    write_text(kMulti, "[DOWNLOAD]\na = 1\n");
    const SettingsReadPass pass;
    EXPECT_EQ(read_int("a", 0), 1);
    write_text(kMulti, "[DOWNLOAD]\na = 2\n");
    std::int64_t elsewhere = 0;
    // Joining before the comparison makes the other thread's write to `elsewhere` complete and
    // visible here.
    std::thread([&] { elsewhere = read_int("a", 0); }).join();
    EXPECT_EQ(elsewhere, 2) << "another thread has no pass open";
    {
        const SettingsReadPass inner;
        // The file says 2 by now, so 1 shows that the inner pass uses the outer copy and does not
        // parse for itself.
        EXPECT_EQ(read_int("a", 0), 1);
    }
    EXPECT_EQ(read_int("a", 0), 1) << "the inner pass's end does not end the outer one";
}

// Whatever the file holds, reads in a pass return what they return without
// one and leave the same file behind.
struct SameCase {
    const char* what;
    std::optional<std::string> content; // nullopt: no file
    bool read_only = false;
    friend void PrintTo(const SameCase& c, std::ostream* os) { *os << c.what; }
};

class SameAsWithoutAPass : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameAsWithoutAPass, ResultsAndFile) {
    const SameCase& c = GetParam();
    struct Seen {
        std::vector<ConfValue> values;
        std::optional<std::string> file;
        std::size_t backups = 0;
    };
    // Each run gets its own folder, so what the first run writes cannot influence the second. The
    // file is looked at while the pass is still open, so a write held back until the pass ends
    // would show up as a difference.
    const auto run = [&](bool in_pass) {
        TempWorkdir wd;
        if (c.content) {
            write_text(kMulti, *c.content);
            if (c.read_only) ::chmod(kMulti.c_str(), 0444);
        }
        std::optional<SettingsReadPass> pass;
        if (in_pass) pass.emplace();
        Seen seen;
        // The second round reads what the first one left behind, such as defaults written back or
        // a file that was set aside.
        for (int round = 0; round < 2; ++round) {
            seen.values.push_back(
                conf_get_value("DOWNLOAD", "rate", std::int64_t{3}, ValueType::Integer, "zan50m1", "multi"));
            seen.values.push_back(
                conf_get_value("DOWNLOAD", "name", std::string("x"), ValueType::Text, "zan50m1", "multi"));
            seen.values.push_back(conf_get_value("LOG_CHECK", "on", false, ValueType::Boolean, "zan50m1", "multi"));
        }
        if (fs::exists(kMulti)) seen.file = read_text(kMulti);
        // The iterator throws if the folder is missing. In the "no file" case nothing here creates
        // it, so the reads themselves must have done so by storing their defaults.
        for (const auto& e : fs::directory_iterator(kMulti.parent_path()))
            seen.backups += e.path().filename().string().find(".bad-") != std::string::npos ? 1 : 0;
        return seen;
    };
    const Seen plain = run(false);
    const Seen passed = run(true);
    EXPECT_EQ(passed.values, plain.values);
    EXPECT_EQ(passed.file, plain.file);
    EXPECT_EQ(passed.backups, plain.backups);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SameAsWithoutAPass,
    ::testing::Values(SameCase{"no file", std::nullopt},
                      SameCase{"every key present", "[DOWNLOAD]\nrate = 9\nname = q\n[LOG_CHECK]\non = yes\n"},
                      SameCase{"some keys missing", "[DOWNLOAD]\nname = q\n"},
                      SameCase{"a value that does not convert", "[DOWNLOAD]\nrate = fast\nname = q\n"},
                      SameCase{"a file that does not parse", "[DOWNLOAD]\nrate = 9\nnot a setting\n"},
                      SameCase{"read-only, a key missing", "[DOWNLOAD]\nrate = 9\n", true}),
    [](const ::testing::TestParamInfo<SameCase>& param) {
        // Test names may not hold spaces or punctuation, so only letters and digits are kept:
        // "read-only, a key missing" becomes "readonlyakeymissing". Descriptions must still differ
        // after that.
        std::string name;
        for (const char* p = param.param.what; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

} // namespace
