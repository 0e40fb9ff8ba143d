// Key records: the line layout, fields that a stock `openssl enc -d` decrypts,
// clear errors that write nothing, and whole lines from many writers at once.
#include "engine/key_record.h"

#include "key_record_text.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorben::engine;
using quorben::test::file_lines;
using quorben::test::hex;
using quorben::test::openssl_decrypt_field;
using quorben::test::random_bytes;
using quorben::test::read_file;
using quorben::test::record_fields;
using quorben::test::upper;
using quorben::test::write_file;
using zansecure::SecretBytes;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Fields = std::vector<std::optional<SecretBytes>>;

// Runs append_key_record on temporary folders and compares the lines on disk with keys the test
// made itself. A line is the chip's MAC followed by its key fields, and passing a record key file
// sends it, encrypted, to encrypt_keys_with_aes.csv instead of encrypt_keys.csv. The MAC ties
// records together: appending one again marks that chip's earlier line in either file. Tests that
// append the same MAC more than once therefore read the last line or expect the mark, and the
// parallel test gives its chips different MACs.
constexpr std::string_view kMac = "02:51:4B:00:00:01";

} // namespace

TEST(KeyRecord, FieldsHoldTheKeyAsHexOrAsIvAndPkcs7Ciphertext) {
    struct Case {
        const char* name;
        std::size_t key_bytes;
        std::size_t record_key_bytes; // 0: plain record
        std::size_t digits;
    };
    // Digits are two per stored byte. A plain 32-byte key takes 64. Encrypted, it is padded to 48
    // bytes and preceded by a 16-byte IV, 64 bytes in all and so 128 digits; a 20-byte key is
    // padded to 32, which with the IV makes 48 bytes and 96 digits.
    const Case cases[] = {
        {"Plain32", 32, 0, 64},      {"Plain16", 16, 0, 32},       {"Aes256Key32", 32, 32, 128},
        {"Aes128Key16", 16, 16, 96}, {"Aes192Key32", 32, 24, 128}, {"Aes256PartialBlock", 20, 32, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorben::test::TempDir dir;
        const fs::path secure = dir / "secure";
        fs::create_directory(secure);
        const Bytes flash = random_bytes(c.key_bytes, 1);
        const Bytes boot = random_bytes(c.key_bytes, 2);
        const Bytes record_key = random_bytes(c.record_key_bytes, 3);
        std::optional<fs::path> key_file;
        // A size of 0 leaves key_file unset, and that alone selects the plain record.
        if (c.record_key_bytes) {
            key_file = dir / "record.key";
            write_file(*key_file, record_key);
        }
        const fs::path file = append_key_record(secure, kMac, {SecretBytes(flash), SecretBytes(boot)}, key_file).file;
        EXPECT_EQ(file, secure / (c.record_key_bytes ? "encrypt_keys_with_aes.csv" : "encrypt_keys.csv"));
        // Exactly read and write for the owner: the file holds keys, so group and others get
        // nothing.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        const auto lines = file_lines(file);
        ASSERT_EQ(lines.size(), 1u);
        const auto f = record_fields(lines[0]);
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], kMac);
        // Starts at 1 because field 0 is the MAC.
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(f[i].size(), c.digits);
            EXPECT_EQ(f[i], upper(f[i]));
        }
        if (!c.record_key_bytes) {
            EXPECT_EQ(f[1], upper(hex(flash)));
            EXPECT_EQ(f[2], upper(hex(boot)));
            // A plain field has no IV or padding, so the checks below do not apply to it.
            continue;
        }
        // The first 32 digits are the 16-byte IV in front of the ciphertext.
        EXPECT_NE(f[1].substr(0, 32), f[2].substr(0, 32)) << "each field has its own IV";
        // With false as the last argument the padding is stripped and the key itself comes back;
        // with true, further down, the padding stays on.
        EXPECT_EQ(openssl_decrypt_field(dir.path(), record_key, f[1], false), flash);
        EXPECT_EQ(openssl_decrypt_field(dir.path(), record_key, f[2], false), boot);
        // The padding itself: 1 to 16 bytes, each the pad length; a whole-block key gets a full block.
        const std::size_t pad = 16 - c.key_bytes % 16;
        Bytes padded = flash;
        padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
        EXPECT_EQ(openssl_decrypt_field(dir.path(), record_key, f[1], true), padded);
    }
}

TEST(KeyRecord, FeaturesThatAreOffLeaveTheirFieldsEmpty) {
    const SecretBytes key(random_bytes(32, 4));
    struct Case {
        const char* name;
        // The number of entries sets the number of fields: two switched-off keys still give two
        // commas, while a list of one key gives a line with a single comma.
        Fields fields;
        std::string expected;
    };
    const std::string key_hex = upper(hex(key.bytes()));
    const Case cases[] = {
        {"BothOff", {std::nullopt, std::nullopt}, std::string(kMac) + ",,"},
        {"EmptyKeysAreOff", {SecretBytes(), SecretBytes()}, std::string(kMac) + ",,"},
        {"FlashOnly", {key, std::nullopt}, std::string(kMac) + "," + key_hex + ","},
        {"BootOnly", {std::nullopt, key}, std::string(kMac) + ",," + key_hex},
        {"RmSeriesFlashField", {key}, std::string(kMac) + "," + key_hex},
    };
    quorben::test::TempDir dir;
    const fs::path record_key = dir / "record.key";
    write_file(record_key, random_bytes(16, 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path plain = append_key_record(dir.path(), kMac, c.fields, std::nullopt).file;
        // The cases share one folder and one MAC, so older lines get marked as the loop goes on.
        // Only the last line belongs to the current case.
        EXPECT_EQ(file_lines(plain).back(), c.expected);
        // An encrypted record keeps empty fields empty too.
        const std::string enc = file_lines(append_key_record(dir.path(), kMac, c.fields, record_key).file).back();
        const auto plain_fields = record_fields(c.expected);
        const auto enc_fields = record_fields(enc);
        ASSERT_EQ(enc_fields.size(), plain_fields.size());
        // The ciphertext cannot be predicted, so only emptiness is compared. Padding would turn
        // even an empty key into a full block, so an empty field shows that encryption was
        // skipped.
        for (std::size_t i = 1; i < enc_fields.size(); ++i) EXPECT_EQ(enc_fields[i].empty(), plain_fields[i].empty());
    }
}

TEST(KeyRecord, BadFolderOrRecordKeyIsAClearErrorAndWritesNothing) {
    quorben::test::TempDir dir;
    const SecretBytes key(random_bytes(32, 6));
    const fs::path good = dir / "good.key";
    write_file(good, random_bytes(32, 7));
    // 15 and 33 bytes lie just outside the shortest and the longest accepted key.
    write_file(dir / "short.key", random_bytes(15, 8));
    write_file(dir / "long.key", random_bytes(33, 9));
    write_file(dir / "a_file", Bytes{1});
    fs::create_directory(dir / "secure");
    fs::create_directory(dir / "folder.key");
    struct Case {
        const char* name;
        fs::path secure;
        std::optional<fs::path> record_key;
        const char* text;
    };
    const Case cases[] = {
        {"MissingFolder", dir / "nowhere", std::nullopt, "does not exist"},
        {"FolderIsAFile", dir / "a_file", good, "is not a folder"},
        {"RecordKeyTooShort", dir / "secure", dir / "short.key", "holds 15 bytes; 16, 24 or 32 expected"},
        {"RecordKeyTooLong", dir / "secure", dir / "long.key", "holds 33 bytes; 16, 24 or 32 expected"},
        {"RecordKeyMissing", dir / "secure", dir / "missing.key", "cannot read the record key file"},
        {"RecordKeyIsAFolder", dir / "secure", dir / "folder.key", "cannot read the record key file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            append_key_record(c.secure, kMac, {key, key}, c.record_key);
            // Reached only if the append did not throw; without it such a case would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
            // The message must not give the key away: the first 16 hex digits, 8 bytes of it, are
            // searched for in upper case on both sides so that the case of the digits cannot hide
            // them.
            EXPECT_EQ(upper(what).find(upper(hex(key.bytes())).substr(0, 16)), std::string::npos);
        }
    }
    // The four record key cases point at this folder, so the record key has to be checked before
    // the record file is created.
    EXPECT_TRUE(fs::is_empty(dir / "secure"));
    // A missing folder is an error and is not created on the way.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(KeyRecord, AnExistingRecordFileIsTightenedBeforeKeysGoIn) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted record" : "plain record");
        quorben::test::TempDir dir;
        const fs::path record_key = dir / "record.key";
        write_file(record_key, random_bytes(16, 11));
        const fs::path file = dir / (encrypted ? "encrypt_keys_with_aes.csv" : "encrypt_keys.csv");
        // One short line is already there; the count of two at the end shows that the append kept
        // it.
        write_file(file, Bytes{'0', '2', ',', ',', '\n'});
        // Set outright, so the file starts out readable by group and others whatever mode it was
        // created with.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        append_key_record(dir.path(), kMac, {SecretBytes(random_bytes(32, 12)), std::nullopt},
                          encrypted ? std::optional(record_key) : std::nullopt);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(file_lines(file).size(), 2u);
    }
}

// A chip downloaded again (a retry after it was lost midway) leaves one line
// that holds its keys: its last. Earlier lines of its MAC, in either record
// file, end in ",superseded"; other chips' lines stay as they were.
TEST(KeyRecord, ARetryMarksTheEarlierLinesOfItsChipSuperseded) {
    constexpr std::string_view kOther = "02:51:4B:00:00:02";
    struct Case {
        const char* name;
        bool first_encrypted;
        bool retry_encrypted;
    };
    // In the last case the first line is in the plain file and the retry goes to the encrypted
    // one, so the mark has to reach across files.
    const Case cases[] = {{"Plain", false, false}, {"Encrypted", true, true}, {"EncryptionSwitchedOn", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorben::test::TempDir dir;
        const fs::path record_key = dir / "record.key";
        write_file(record_key, random_bytes(32, 13));
        auto key_of = [&](bool encrypted) { return encrypted ? std::optional(record_key) : std::nullopt; };
        const SecretBytes lost(random_bytes(32, 14));
        const SecretBytes burnt(random_bytes(32, 15));
        const SecretBytes other(random_bytes(32, 16));
        const fs::path first =
            append_key_record(dir.path(), kMac, {lost, std::nullopt}, key_of(c.first_encrypted)).file;
        // Puts a second chip in the same file, to show that marking goes by MAC and not by
        // position.
        append_key_record(dir.path(), kOther, {other, std::nullopt}, key_of(c.first_encrypted));
        // Taken before the retry, as the retry rewrites the first line.
        const std::vector<std::string> before = file_lines(first);

        const KeyRecordAppend retry =
            append_key_record(dir.path(), kMac, {burnt, std::nullopt}, key_of(c.retry_encrypted));
        EXPECT_EQ(retry.superseded, 1u);
        EXPECT_EQ(fs::status(retry.file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        const std::vector<std::string> first_now = file_lines(first);
        // Two lines if the retry went to the other file, three if it went to this one.
        ASSERT_GE(first_now.size(), 2u);
        // The old line keeps its whole text, keys included, and only gains the suffix.
        EXPECT_EQ(first_now[0], before[0] + ",superseded");
        EXPECT_EQ(first_now[1], before[1]) << "another chip's line changed";
        const std::string last = file_lines(retry.file).back();
        EXPECT_TRUE(last.starts_with(std::string(kMac) + ",")) << last;
        EXPECT_FALSE(last.ends_with(",superseded")) << last;
        EXPECT_EQ(record_fields(last).size(), 3u);
        // An encrypted field starts with its own IV and cannot be compared with the key's digits
        // directly.
        if (!c.retry_encrypted) {
            EXPECT_EQ(record_fields(last)[1], upper(hex(burnt.bytes())));
        }

        // A third download marks only the line that was the chip's until then.
        const KeyRecordAppend third =
            append_key_record(dir.path(), kMac, {burnt, std::nullopt}, key_of(c.retry_encrypted));
        // One and not two: the first line is already marked and must be neither counted nor marked
        // again.
        EXPECT_EQ(third.superseded, 1u);
        std::size_t unmarked = 0;
        for (const fs::path& f : {dir / "encrypt_keys.csv", dir / "encrypt_keys_with_aes.csv"}) {
            // When both downloads use the same setting, only one of the two files exists.
            if (!fs::exists(f)) continue;
            for (const std::string& l : file_lines(f)) {
                EXPECT_FALSE(l.ends_with(",superseded,superseded")) << l;
                if (l.starts_with(std::string(kMac) + ",") && !l.ends_with(",superseded")) ++unmarked;
            }
        }
        // Counted over both files together: however often a chip is retried, one line is left as
        // its current record.
        EXPECT_EQ(unmarked, 1u);
    }
}

// Ports of one process and several processes append to the same record files.
TEST(KeyRecord, ParallelAppendsFromThreadsAndProcessesStayWhole) {
    constexpr int kThreads = 20;
    constexpr int kProcesses = 3;
    constexpr int kRecordsEach = 25;
    quorben::test::TempDir dir;
    const fs::path record_key = dir / "record.key";
    write_file(record_key, random_bytes(32, 10));
    // Each id and n pair gives a MAC of its own, so a line is superseded only by its own writer's
    // second append. The seeds stay apart too: n is below 25, so the 500 added for the boot key
    // never meets a flash seed.
    auto writer = [&](int id) {
        for (int n = 0; n < kRecordsEach; ++n) {
            const SecretBytes flash(random_bytes(32, static_cast<unsigned>(id * 1000 + n)));
            const SecretBytes boot(random_bytes(32, static_cast<unsigned>(id * 1000 + n + 500)));
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:51:4B:00:%02X:%02X", id, n);
            append_key_record(dir.path(), mac, {flash, boot}, std::nullopt);
            // Has to follow the plain append. This order is what leaves the plain lines marked and
            // the encrypted ones unmarked, as the patterns below expect.
            append_key_record(dir.path(), mac, {flash, boot}, record_key);
        }
    };
    // Children first, while this process has no other threads to fork with.
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // The child must not return into the test framework, even on an exception. Leaving by
            // _exit also avoids writing out buffers copied from the parent; the exit code carries
            // the result.
            try {
                // The children take ids 20 to 22, following the threads' 0 to 19, so no MAC is
                // used twice.
                writer(kThreads + p);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    {
        // The jthreads join when this block closes, so all the threads have finished before the
        // files are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here as well, not just one that reports an error.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    struct File {
        const char* name;
        std::size_t digits;
    };
    // Each chip's plain line is followed by its encrypted one, which marks it superseded.
    for (const File& f : {File{"encrypt_keys.csv", 64}, File{"encrypt_keys_with_aes.csv", 128}}) {
        SCOPED_TRACE(f.name);
        // The whole line must match, so two writes mixed together or a line cut short would fail.
        const std::regex line("02:51:4B:00:[0-9A-F]{2}:[0-9A-F]{2},[0-9A-F]{" + std::to_string(f.digits) +
                              "},[0-9A-F]{" + std::to_string(f.digits) + "}" + (f.digits == 64 ? ",superseded" : ""));
        const auto lines = file_lines(dir / f.name);
        // 23 writers with 25 records each make 575 lines in each file.
        EXPECT_EQ(lines.size(), static_cast<std::size_t>((kThreads + kProcesses) * kRecordsEach));
        std::set<std::string> macs;
        for (const auto& l : lines) {
            EXPECT_TRUE(std::regex_match(l, line)) << l;
            macs.insert(l.substr(0, kMac.size()));
        }
        // With the line count right, equal sizes mean that no record was lost and another written
        // twice in its place.
        EXPECT_EQ(macs.size(), lines.size());
    }
}
