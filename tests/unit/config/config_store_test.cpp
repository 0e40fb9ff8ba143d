/*
 * Checks the settings store through the files it leaves on disk: what a read returns, what it
 * writes back, when it keeps a copy of a bad file, and which names it refuses. Most tests put a
 * file in place, call the conf_ functions and compare the whole text afterwards, so section order,
 * blank lines and the case of keys are part of what is tested. Paths are relative to a temporary
 * working folder, which each test that touches files sets up first. The later tests cover the path
 * table and its folders, one of them in a child process without write permission.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/ini_document.h"
#include "config/param_save_load.h"
#include "config/tool_path.h"
#include "temp_workdir.h"

namespace fs = std::filesystem;
using namespace quorben::config;
using quorben::test::read_text;
using quorben::test::TempWorkdir;
using quorben::test::write_text;

namespace {

// Relative, so it names a different file in each temporary working folder.
const fs::path kMulti = "configure/zan50m1/multi_download.conf";

// The folder names a program passes at start-up (this layer knows no chips).
constexpr std::string_view kFolders[] = {"zan7100", "zan50",   "zan50m1", "zan50r2",  "zan50m2", "zan50r1",
                                         "zan50r5", "zan50l1", "zan50v1", "zan50r51", "zan50r4"};

// Finds copies by their prefix, here "multi_download.conf.bad-", whatever follows it. A missing
// folder counts as no copies, since directory_iterator would throw on it.
std::vector<fs::path> backups_of(const fs::path& file) {
    std::vector<fs::path> out;
    if (!fs::exists(file.parent_path())) return out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + ".bad-", 0) == 0) out.push_back(e.path());
    return out;
}

// Temporary files of an atomic replace are hidden files beside their target.
bool no_temp_files_left(const fs::path& dir) {
    // The folder has to exist, or the iterator throws.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".")) return false;
    return true;
}

// What lies at the path before the read: a file with the given content, nothing, a folder, or a
// file with mode 0444.
enum class Setup { Content, Missing, Folder, ReadOnly };

// One read and its expected effects. def and expected are variants, which are equal only when they
// hold the same type, so the integers in the table are written as std::int64_t.
struct ReadCase {
    const char* what;
    Setup setup;
    std::string content;
    ValueType type;
    ConfValue def;
    ConfValue expected;
    bool rewritten;                   // the file changed
    bool backup;                      // the original bytes were kept beside it
    // Empty where the exact text is not checked; `rewritten` is still compared then.
    std::optional<std::string> after; // exact file text afterwards
};

} // namespace

// Reads of [DOWNLOAD] baudrate2 from multi_download.conf of ZAN50M1.
TEST(ConfigStore, TypedReadsOfGoodAndBadFiles) {
    // The rows with a backup are files that do not parse as a whole. There even a readable setting
    // is given up: with "baudrate2 = 5" followed by a line that is no setting, the result is the
    // default 3, and the new file holds only that. A missing key in a good file is simply added,
    // with the rest kept.
    const std::vector<ReadCase> cases = {
        {"missing file creates section and key", Setup::Missing, "", ValueType::Text, std::string(""), std::string(""),
         true, false, "[DOWNLOAD]\nbaudrate2 = \n\n"},
        {"integer read back", Setup::Content, "[DOWNLOAD]\nbaudrate2 = 115200\n", ValueType::Integer, std::int64_t{9},
         std::int64_t{115200}, false, false, std::nullopt},
        {"signed integer", Setup::Content, "[DOWNLOAD]\nbaudrate2 = -42\n", ValueType::Integer, std::int64_t{9},
         std::int64_t{-42}, false, false, std::nullopt},
        {"boolean Yes", Setup::Content, "[DOWNLOAD]\nbaudrate2 = Yes\n", ValueType::Boolean, false, true, false, false,
         std::nullopt},
        {"boolean oFF", Setup::Content, "[DOWNLOAD]\nbaudrate2 = oFF\n", ValueType::Boolean, true, false, false, false,
         std::nullopt},
        {"float", Setup::Content, "[DOWNLOAD]\nbaudrate2 = -1.5e3\n", ValueType::Float, 0.0, -1500.0, false, false,
         std::nullopt},
        {"colon, blanks, comments, CRLF, key case", Setup::Content,
         "# top\r\n; more\r\n[DOWNLOAD]\r\n   BaudRate2 :   921600   \r\n", ValueType::Integer, std::int64_t{1},
         std::int64_t{921600}, false, false, std::nullopt},
        {"section name is case sensitive", Setup::Content, "[download]\nbaudrate2 = 5\n", ValueType::Integer,
         std::int64_t{1}, std::int64_t{1}, true, false, "[download]\nbaudrate2 = 5\n\n[DOWNLOAD]\nbaudrate2 = 1\n\n"},
        {"value with = and % kept as is", Setup::Content, "[DOWNLOAD]\nbaudrate2 = a=b %(x)s\n", ValueType::Text,
         std::string(""), std::string("a=b %(x)s"), false, false, std::nullopt},
        {"empty file", Setup::Content, "", ValueType::Integer, std::int64_t{3}, std::int64_t{3}, true, false,
         "[DOWNLOAD]\nbaudrate2 = 3\n\n"},
        {"a line that is not INI", Setup::Content, "[DOWNLOAD]\nbaudrate2 = 5\nthis is not a setting\n",
         ValueType::Integer, std::int64_t{3}, std::int64_t{3}, true, true, "[DOWNLOAD]\nbaudrate2 = 3\n\n"},
        {"setting before any section", Setup::Content, "baudrate2 = 5\n[DOWNLOAD]\n", ValueType::Integer,
         std::int64_t{3}, std::int64_t{3}, true, true, std::nullopt},
        {"same key twice", Setup::Content, "[DOWNLOAD]\nbaudrate2 = 5\nBAUDRATE2 = 6\n", ValueType::Integer,
         std::int64_t{3}, std::int64_t{3}, true, true, std::nullopt},
        {"same section twice", Setup::Content, "[DOWNLOAD]\na = 1\n[DOWNLOAD]\nbaudrate2 = 5\n", ValueType::Integer,
         std::int64_t{3}, std::int64_t{3}, true, true, std::nullopt},
        {"bytes that are not UTF-8", Setup::Content, "[DOWNLOAD]\nbaudrate2 = \xff\xfe\n", ValueType::Text,
         std::string("d"), std::string("d"), true, true, std::nullopt},
        {"unterminated section header", Setup::Content, "[DOWNLOAD\nbaudrate2 = 5\n", ValueType::Integer,
         std::int64_t{3}, std::int64_t{3}, true, true, std::nullopt},
        {"a folder where the file should be", Setup::Folder, "", ValueType::Integer, std::int64_t{3}, std::int64_t{3},
         false, false, std::nullopt},
        {"read-only file, key missing", Setup::ReadOnly, "[DOWNLOAD]\nx = 1\n", ValueType::Integer, std::int64_t{3},
         std::int64_t{3}, false, false, std::nullopt},
        {"read-only file, key present", Setup::ReadOnly, "[DOWNLOAD]\nbaudrate2 = 8\n", ValueType::Integer,
         std::int64_t{3}, std::int64_t{8}, false, false, std::nullopt},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so no file or backup of one row is seen by the next.
        TempWorkdir wd;
        switch (c.setup) {
            case Setup::Missing:
                break;
            case Setup::Content:
                write_text(kMulti, c.content);
                break;
            case Setup::Folder:
                fs::create_directories(kMulti);
                break;
            case Setup::ReadOnly:
                write_text(kMulti, c.content);
                ::chmod(kMulti.c_str(), 0444);
                break;
        }
        std::vector<std::string> warnings;
        // The handler holds a reference to this row's vector, so it is taken out again right after
        // the read, before the vector goes away.
        set_settings_warning_handler([&warnings](const std::string& w) { warnings.push_back(w); });
        const ConfValue got = conf_get_value("DOWNLOAD", "baudrate2", c.def, c.type, "zan50m1", "multi");
        set_settings_warning_handler(nullptr);
        EXPECT_EQ(got, c.expected);
        // Defaults in place of a whole file are told to the operator, naming the kept copy.
        ASSERT_EQ(warnings.size(), c.backup ? 1u : 0u);
        // The warning has to name the very file that was made, so the name is taken from the
        // folder and then looked for in the text.
        if (c.backup) {
            const auto kept = backups_of(kMulti);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_NE(warnings[0].find(kept[0].filename().string()), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("defaults"), std::string::npos) << warnings[0];
        }
        if (c.setup == Setup::Folder) {
            EXPECT_TRUE(fs::is_directory(kMulti));
            // The checks below compare file text, which a folder does not have.
            continue;
        }
        const std::string now = read_text(kMulti);
        // For a missing file the content is "", and read_text() also gives "" when there is no
        // file, so creating one counts as a change.
        EXPECT_EQ(now != c.content, c.rewritten) << now;
        if (c.after) {
            EXPECT_EQ(now, *c.after);
        }
        const auto backups = backups_of(kMulti);
        if (c.backup) {
            ASSERT_EQ(backups.size(), 1u);
            // The copy must hold the original bytes, including those that are not valid UTF-8.
            EXPECT_EQ(read_text(backups[0]), c.content);
            // The rewritten file is good INI again and needs no second backup.
            EXPECT_EQ(std::get<std::int64_t>(
                          conf_get_value("DOWNLOAD", "n", std::int64_t{1}, ValueType::Integer, "ZAN50M1", "multi")),
                      1);
            EXPECT_EQ(backups_of(kMulti).size(), 1u);
        } else {
            EXPECT_TRUE(backups.empty());
        }
        EXPECT_TRUE(no_temp_files_left(kMulti.parent_path()));
    }
}

// A value that does not parse is the operator's to fix: the default is
// used, the file keeps the text as written (no copy, no rewrite), and the
// operator is told once, naming the file, the key and the text.
TEST(ConfigStore, UnparsableValueIsWarnedOnceAndKeptAsWritten) {
    // The defaults vary in type and value, so that the default itself is seen to come back. The
    // large integer has 20 digits, while the largest std::int64_t, 9223372036854775807, has 19.
    // "nan" is refused although common number parsers accept it.
    const struct {
        const char* what;
        const char* text;
        ValueType type;
        ConfValue def;
    } cases[] = {
        {"a misspelt boolean", "Ture", ValueType::Boolean, false},
        {"boolean 2", "2", ValueType::Boolean, true},
        {"empty boolean", "", ValueType::Boolean, false},
        {"word where an integer belongs", "fast", ValueType::Integer, std::int64_t{115200}},
        {"integer too large", "99999999999999999999", ValueType::Integer, std::int64_t{7}},
        {"float nan", "nan", ValueType::Float, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempWorkdir wd;
        // Ends in a newline, so the later search finds the line only if nothing was added after
        // the value.
        const std::string line = std::string("mac_save_enable = ") + c.text + "\n";
        const std::string content = "[MAC_SAVE]\n" + line + "\n[OTHER]\nn = 1\n";
        write_text(kMulti, content);
        std::vector<std::string> warnings;
        set_settings_warning_handler([&warnings](const std::string& w) { warnings.push_back(w); });
        // Three reads of the same bad value must together give the single warning counted below.
        for (int read = 0; read < 3; ++read)
            EXPECT_EQ(conf_get_value("MAC_SAVE", "mac_save_enable", c.def, c.type, "zan50m1", "multi"), c.def);
        EXPECT_EQ(read_text(kMulti), content);
        // A write-back of another key keeps the text too.
        EXPECT_EQ(std::get<std::int64_t>(
                      conf_get_value("OTHER", "missing", std::int64_t{4}, ValueType::Integer, "zan50m1", "multi")),
                  4);
        // Stays in place through the write-back above, so a second warning from that read would be
        // counted too.
        set_settings_warning_handler(nullptr);
        EXPECT_NE(read_text(kMulti).find(line), std::string::npos) << read_text(kMulti);
        EXPECT_TRUE(backups_of(kMulti).empty());
        ASSERT_EQ(warnings.size(), 1u);
        // For the first row the warning must contain "Ture" in quotes and "False is used": the
        // default appears in the form it would have in the file.
        for (const std::string& part : {std::string("multi_download.conf"), std::string("[MAC_SAVE] mac_save_enable"),
                                        "\"" + std::string(c.text) + "\"", to_conf_text(c.def) + " is used"})
            EXPECT_NE(warnings[0].find(part), std::string::npos) << part << " in " << warnings[0];
    }
}

// A save replaces a known key where it stands and adds a new one at the end of its section, or a
// new section at the end of the file. Keys match without regard to case and are written in lower
// case: PASS1 changes pass1 in place, and FAIL1 becomes fail1 after zz. Comment lines do not
// survive the rewrite.
TEST(ConfigStore, SaveKeepsOrderDropsCommentsAndRoundTrips) {
    TempWorkdir wd;
    const fs::path spi = "configure/zan7100/spi_download.conf";
    write_text(spi, "# hand note\n[FLASH_CRYSTAL]\nspispeed = 40m\n\n[STATISTICS]\n; counters\npass1 = 1\nzz = keep\n");
    ASSERT_TRUE(
        conf_save_param("ZAN7100", "spi", "STATISTICS", {{"PASS1", std::int64_t{5}}, {"FAIL1", std::int64_t{0}}}));
    ASSERT_TRUE(conf_save_param("ZAN7100", "spi", "NEW",
                                {{"flag", true}, {"off", false}, {"ratio", 0.1}, {"whole", 1.0}, {"text", "a b"}}));
    EXPECT_EQ(read_text(spi), "[FLASH_CRYSTAL]\nspispeed = 40m\n\n"
                              "[STATISTICS]\npass1 = 5\nzz = keep\nfail1 = 0\n\n"
                              "[NEW]\nflag = True\noff = False\nratio = 0.1\nwhole = 1.0\ntext = a b\n\n");
    // The defaults in these reads differ from the stored values, so a key that was not found would
    // show.
    EXPECT_EQ(conf_get_int("STATISTICS", "PASS1", 9, "zan7100", "spi"), 5);
    EXPECT_TRUE(conf_get_bool("NEW", "flag", false, "ZAN7100", "spi"));
    EXPECT_FALSE(conf_get_bool("NEW", "off", true, "ZAN7100", "spi"));
    EXPECT_DOUBLE_EQ(conf_get_float("NEW", "ratio", 0, "ZAN7100", "spi"), 0.1);
    EXPECT_DOUBLE_EQ(conf_get_float("NEW", "whole", 0, "ZAN7100", "spi"), 1.0);
    EXPECT_EQ(conf_get_text("NEW", "text", "", "ZAN7100", "spi"), "a b");
    EXPECT_TRUE(no_temp_files_left(spi.parent_path()));
}

TEST(ConfigStore, TextForms) {
    // A float with a whole value keeps its ".0", which tells it from an integer in the file. 1.0 /
    // 3.0 has the 16 digits needed to read back as the same double. Blanks around a text are kept
    // at this stage.
    const std::vector<std::pair<ConfValue, std::string>> cases = {
        {std::int64_t{-7}, "-7"},
        {true, "True"},
        {false, "False"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {1e16, "1e+16"},
        {-2.5, "-2.5"},
        {std::string(" x "), " x "},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(to_conf_text(v), text);
}

TEST(ConfigStore, UnsafeNamesAndValuesCannotBreakTheFile) {
    TempWorkdir wd;
    const fs::path util = "configure/zan50/utility.conf";
    // A refused key does not stop the others: "a=b" makes the call return false, yet "ok" is
    // saved, with its line break turned into a blank so that it cannot start a new line in the
    // file.
    EXPECT_FALSE(conf_save_param("ZAN50", "utility", "S", {{"a=b", std::int64_t{1}}, {"ok", "line1\nline2"}}));
    // A bad section name refuses the whole save; written as it is, it would close the header early
    // and open a section of its own.
    EXPECT_FALSE(conf_save_param("ZAN50", "utility", "bad]\n[x", {{"k", "v"}}));
    EXPECT_EQ(read_text(util), "[S]\nok = line1 line2\n\n");
    // Unknown chip models never reach the file system: a name that is no
    // folder name at all, or one the program did not name at start-up.
    set_chip_folders(kFolders);
    // The conf_ functions answer a bad model with the default or false, where tool_path() throws.
    EXPECT_EQ(conf_get_text("S", "k", "dflt", "../../etc", "utility"), "dflt");
    // "NOPE" could be a folder name, but it is not in the list, so no folder is made for it
    // either.
    EXPECT_FALSE(conf_save_param("NOPE", "utility", "S", {{"k", "v"}}));
    EXPECT_FALSE(fs::exists("configure/nope"));
}

// The panel name picks the file within the chip's folder; "utility" and "security" have no
// "_download" in their file names. The model is given in upper case, while the folder is in lower
// case.
TEST(ConfigStore, PanelNameSelectsTheFile) {
    TempWorkdir wd;
    const std::vector<std::pair<const char*, const char*>> cases = {{"spi", "spi_download.conf"},
                                                                    {"hspi", "hspi_download.conf"},
                                                                    {"multi", "multi_download.conf"},
                                                                    {"utility", "utility.conf"},
                                                                    {"security", "security.conf"}};
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(conf_save_param("ZAN50R4", name, "S", {{"who", std::string(name)}}));
        EXPECT_EQ(read_text(fs::path("configure/zan50r4") / file), "[S]\nwho = " + std::string(name) + "\n\n");
    }
    // An unknown or empty panel name throws instead of falling back to one of the files.
    EXPECT_THROW(tool_path("ZAN50R4").file_for(""), std::invalid_argument);
    EXPECT_THROW(tool_path("ZAN50R4").file_for("nothing"), std::invalid_argument);
}

// A rewrite that puts a new file in the place of the old one gives it fresh permission bits unless
// the old ones are carried over. Mode 0600 would then be likely to widen and let other users read
// the file.
TEST(ConfigStore, KeepsPermissionBitsOnRewrite) {
    TempWorkdir wd;
    const fs::path sec = "configure/zan50l1/security.conf";
    write_text(sec, "[A]\nx = 1\n");
    ::chmod(sec.c_str(), 0600);
    ASSERT_TRUE(conf_save_param("ZAN50L1", "security", "A", {{"y", std::int64_t{2}}}));
    struct stat st {};
    ASSERT_EQ(::stat(sec.c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A settings file linked to a shared copy: the write-back of a default and a
// save both land in the copy, and the link stays a link.
TEST(ConfigStore, LinkedSettingsFileIsWrittenThroughToItsTarget) {
    TempWorkdir wd;
    write_text("line/shared_multi.conf", "[DOWNLOAD]\nbaudrate2 = 5\n");
    fs::create_directories(kMulti.parent_path());
    // The target is made absolute because a relative one would be looked up from the link's own
    // folder, not from the working folder.
    fs::create_symlink(fs::absolute("line/shared_multi.conf"), kMulti);
    EXPECT_EQ(std::get<std::int64_t>(
                  conf_get_value("DOWNLOAD", "missing", std::int64_t{3}, ValueType::Integer, "zan50m1", "multi")),
              3);
    ASSERT_TRUE(conf_save_param("zan50m1", "multi", "SAVED", {{"k", true}}));
    // Renaming a new file onto the link's own path would replace the link and cut it off from the
    // shared copy.
    EXPECT_TRUE(fs::is_symlink(kMulti));
    EXPECT_EQ(read_text("line/shared_multi.conf"), "[DOWNLOAD]\nbaudrate2 = 5\nmissing = 3\n\n[SAVED]\nk = True\n\n");
    // Both folders are looked at, since a temporary file could be left beside the target or beside
    // the link.
    EXPECT_TRUE(no_temp_files_left("line"));
    EXPECT_TRUE(no_temp_files_left(kMulti.parent_path()));
}

// What a killed run left mid-write beside a settings file goes at the next
// start, at the store's first look into the folder; a live writer's file stays.
TEST(ConfigStore, TemporaryFilesOfAnEndedRunAreRemovedAtTheNextStart) {
    TempWorkdir wd;
    // Gives a process id that belongs to no running process. The child leaves by _exit(), which
    // skips the exit handlers and output buffers it has copied from the test program.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    // Until it is waited for, an ended child still holds its process id and could pass for a live
    // one.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path folder = kMulti.parent_path();
    // The name carries the writer's process id after "qbtmp-", and that id decides whether the
    // file is a leftover.
    const fs::path stale = folder / (".multi_download.conf.qbtmp-" + std::to_string(ended) + "-0123456789abcdef");
    // The parent process is a writer that is still running and is not this process.
    const fs::path live = folder / (".utility.conf.qbtmp-" + std::to_string(::getppid()) + "-0123456789abcdef");
    write_text(stale, "[DOWNLOAD]\nbaud");
    write_text(live, "[S]\n");
    // An ordinary read sets off the clean-up; the key is missing, so its default 3 comes back. The
    // live file belongs to utility.conf in the same folder, so it is within reach of the same
    // clean-up.
    EXPECT_EQ(conf_get_int("DOWNLOAD", "baudrate1", 3, "ZAN50M1", "multi"), 3);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live)) << "its process still runs";
}

// Lets Python's configparser read what the store wrote, so that the format does not rest on the
// store's own parser alone.
TEST(ConfigStore, WrittenFilesReadByAStandardIniReader) {
    if (std::system("python3 -c 'import configparser' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with configparser is not installed";
    TempWorkdir wd;
    // Takes in a section name with a blank, a value that itself contains "=", and an empty value.
    ASSERT_TRUE(conf_save_param("ZAN50", "spi", "DOWNLOAD PATH",
                                {{"file_path0", "/a b/c=d.bin"}, {"file_offset0", "0x1000"}, {"empty", ""}}));
    ASSERT_TRUE(conf_save_param("ZAN50", "spi", "STATISTICS", {{"PASS1", std::int64_t{5}}, {"ok", true}}));
    // strict=True makes the reader raise an error on a repeated section or key, and
    // RawConfigParser leaves "%" in values alone.
    const std::string script = "import configparser,sys\n"
                               "c=configparser.RawConfigParser(strict=True)\n"
                               "c.read('configure/zan50/spi_download.conf')\n"
                               "print('|'.join(s+':'+k+'='+v for s in c.sections() for k,v in c.items(s)))\n";
    write_text("check.py", script);
    ASSERT_EQ(std::system("python3 check.py > out.txt"), 0);
    // The "=" within the path stays in the value, because the line is split at the first one. The
    // integer and the boolean come back as plain text.
    EXPECT_EQ(read_text("out.txt"), "DOWNLOAD PATH:file_path0=/a b/c=d.bin|DOWNLOAD PATH:file_offset0=0x1000|"
                                    "DOWNLOAD PATH:empty=|STATISTICS:pass1=5|STATISTICS:ok=True\n");
}

TEST(ToolPathTest, FieldsAndStartUpFolders) {
    TempWorkdir wd;
    set_chip_folders(kFolders);
    init_path_dict();
    // One entry for each name passed in, and no others.
    ASSERT_EQ(path_dict().size(), std::size(kFolders));
    for (const std::string_view f : kFolders) EXPECT_TRUE(fs::is_directory(fs::path("configure") / f)) << f;
    // Mixed case finds the same entry as the lower-case folder name.
    const ToolPath& p = tool_path("zan50M1");
    EXPECT_EQ(p.path_config, "./configure/zan50m1");
    EXPECT_EQ(p.path_config_spi_download, "./configure/zan50m1/spi_download.conf");
    EXPECT_EQ(p.path_config_security, "./configure/zan50m1/security.conf");
    EXPECT_EQ(p.file_for("spi"), p.path_config_spi_download);
    // Well formed but not in the list, so it is refused as well.
    EXPECT_THROW(tool_path("ZAN99"), std::invalid_argument);
}

// Folder names come from the caller; whatever they hold, a path never leaves
// ./configure.
TEST(ToolPathTest, HostileNamesNeverLeaveTheSettingsFolder) {
    TempWorkdir wd;
    // The last name has only letters and digits that are allowed elsewhere; at 35 characters it is
    // refused for its length.
    for (const char* bad : {"", "../evil", "zan50/..", "ZAN50-M1", "a b", "zan.50", "/etc", "x\\y",
                            "zan50m1zan50m1zan50m1zan50m1zan50m1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(tool_path(bad), std::invalid_argument);
        // The same name is tried at both ways in: as a model to look up and as a folder to
        // register.
        const std::string_view one[] = {bad};
        EXPECT_THROW(set_chip_folders(one), std::invalid_argument);
    }
    EXPECT_TRUE(fs::is_empty(wd.path())) << "nothing is made for a refused name";
    // The list in force stays the one that was accepted.
    set_chip_folders(kFolders);
    EXPECT_EQ(tool_path("ZAN50R51").path_config, "./configure/zan50r51");
}

// Puts a plain file first in the place of the configure folder itself, then in the place of one
// chip's folder. In both cases the start must fail and leave the disk as it was.
TEST(ToolPathTest, RefusesToStartOverAFileAndCreatesNothing) {
    TempWorkdir wd;
    set_chip_folders(kFolders);
    write_text("configure", "not a folder");
    try {
        init_path_dict();
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("configure is a file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text("configure"), "not a folder");

    fs::remove("configure");
    // write_text() makes the configure folder on the way, so only the chip folder's place is taken
    // now.
    write_text("configure/zan50r5", "a file in the place of a folder");
    EXPECT_THROW(init_path_dict(), std::runtime_error);
    // zan7100 is first in the list and zan50r5 seventh; making folders one by one with a check
    // before each would have left zan7100 behind.
    EXPECT_FALSE(fs::exists("configure/zan7100")); // checked before anything was made
}

// Runs in a child process; as root it becomes the unprivileged user "nobody",
// for whom the root-owned folder is read-only (root may write anywhere).
TEST(ToolPathTest, UnwritableWorkingFolderIsRefusedAndSavesFailQuietly) {
    TempWorkdir wd;
    // The child may run as another user, who has to be able to pass through this folder to reach
    // "ro".
    fs::permissions(wd.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    set_chip_folders(kFolders);
    fs::create_directories("ro/configure/zan50");
    write_text("ro/configure/zan50/utility.conf", "[S]\nk = 1\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed assertion in the child would not reach the parent's test result, so each step that
    // goes wrong ends with its own exit code, 10 to 16, which the parent then shows.
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        ::chmod("ro", 0555); // as a non-root user; "nobody" cannot change root's folder
        if (::chdir("ro") != 0) ::_exit(11);
        // Makes sure the folder really is read-only for this user; otherwise the steps below would
        // prove nothing.
        if (::access(".", W_OK) == 0) ::_exit(12);
        try {
            init_path_dict();
            ::_exit(13);
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("is not writable") == std::string::npos) ::_exit(14);
        }
        // A save that cannot be written returns false; it must not throw.
        if (conf_save_param("ZAN50", "utility", "S", {{"k", std::int64_t{2}}})) ::_exit(15);
        // Reading still works. The result 1 is the value in the file, neither the default 7 nor
        // the 2 that could not be saved.
        if (conf_get_int("S", "k", 7, "ZAN50", "utility") != 1) ::_exit(16);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Comes before the assertion below, which may leave the test: with "ro" still read-only, its
    // contents could not be removed by an ordinary user.
    fs::permissions("ro", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent looks at the disk itself, so a save that reported failure but still changed the
    // file would be noticed.
    EXPECT_EQ(read_text("ro/configure/zan50/utility.conf"), "[S]\nk = 1\n");
    EXPECT_FALSE(fs::exists("ro/configure/zan7100"));
}
