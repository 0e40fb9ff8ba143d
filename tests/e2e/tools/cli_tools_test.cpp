// quorben-cli chip-info, read-flash and read-efuse as their own processes
// against quorben-vchip processes.
#include "cli_run.h"
#include "tools_fixture.h"

#include "link/loader.h"

#include <nlohmann/json.hpp>

#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorben::test {
namespace {

using namespace std::chrono_literals;

// Runs the command line tool as a separate process for each call, with a working folder inside the
// test's own temporary directory, and picks JSON events out of what it printed.
class CliTools : public ::testing::Test {
protected:
    // The folder has to exist before the first command is pointed at it.
    void SetUp() override { fs::create_directories(tmp_ / "work"); }
    CliResult cli(std::vector<std::string> args) {
        // Puts the option right behind the subcommand, so {"chip-info", "--chip", ...} becomes
        // {"chip-info", "--workdir", dir, "--chip", ...}. The list must therefore hold at least
        // the subcommand.
        args.insert(args.begin() + 1, {"--workdir", (tmp_ / "work").string()});
        return run_cli(args, tmp_.path(), 120s);
    }
    // The one JSON object of an event on standard output.
    static nlohmann::json event(const CliResult& r, const std::string& name) {
        for (const std::string& line : r.out_lines()) {
            // With exceptions off, a line that isn't JSON gives a discarded value and is passed
            // over.
            const auto j = nlohmann::json::parse(line, nullptr, false);
            // Returns the first match, so for an event sent many times, such as progress, the
            // later ones aren't looked at.
            if (!j.is_discarded() && j.value("event", "") == name) return j;
        }
        // Records the failure with the whole output and returns a null value.
        ADD_FAILURE() << "no " << name << " event in: " << r.out;
        return {};
    }
    TempDir tmp_;
};

TEST_F(CliTools, ChipInfoOfEachGeneration) {
    ToolChip old_chip("ZAN7100", "02:51:0B:EE:71:01");
    const CliResult text = cli({"chip-info", "--chip", "ZAN7100", "--port", old_chip.port()});
    ASSERT_EQ(text.status, 0) << text.out << text.err;
    // The line end in each text pins where the value stops, so "Device: 4016" followed by more
    // digits would not match.
    for (const char* line : {"Chip is ZAN7100\n", "Crystal is 26MHz\n", "MAC: 02510bee7101\n", "Manufacturer: ef\n",
                             "Device: 4016\n", "Detected flash size: 4MB\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in:\n" << text.out;
    EXPECT_EQ(text.out.find("Secure boot"), std::string::npos) << "no eFuse security on the first generation";

    // The chip is started as "ZAN50R4" and named "zan50-r4" to the command, so the lower-case,
    // hyphenated spelling has to be accepted too.
    ToolChip new_chip("ZAN50R4", "02:51:0B:EE:71:02", false, {"--already-secured"});
    const CliResult json =
        cli({"chip-info", "--chip", "zan50-r4", "--port", new_chip.port(), "--baud", "921600", "--json"});
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    const auto j = event(json, "chip-info");
    EXPECT_EQ(j["chip"], "ZAN50-R4");
    EXPECT_EQ(j["mac"], "02510bee7102");
    EXPECT_EQ(j["crystal_mhz"], 40);
    EXPECT_EQ(j["flash"]["manufacturer"], "c8");
    EXPECT_EQ(j["flash"]["device"], "4016");
    EXPECT_EQ(j["flash"]["size"], "4MB");
    // The whole object is compared, so an additional or missing key fails as well as a wrong flag.
    EXPECT_EQ(j["security"], (nlohmann::json{{"flash_encryption", true},
                                             {"secure_boot", true},
                                             {"download_disabled", false},
                                             {"secure_download_mode", false}}));

    // Another model than the one named: a failure, not facts.
    const CliResult wrong = cli({"chip-info", "--chip", "ZAN50R2", "--port", new_chip.port()});
    // Status 1 is for a command that was well formed but failed at the chip; the refused arguments
    // and regions in the tests below end with 2.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("this is a ZAN50-R4, not a ZAN50-R2"), std::string::npos) << wrong.err;
}

TEST_F(CliTools, ReadFlashWritesTheRegionOnlyWhenComplete) {
    ToolChip chip("ZAN50R2", "02:51:0B:EE:71:03");
    // Neither "dumps" nor "deep" exists yet, so the command has to make both.
    const fs::path out = tmp_ / "dumps/deep/app.bin";
    // The size is written with a digit separator: "0x2_1000" must be taken as 0x21000, which is
    // 135168 bytes.
    const CliResult r = cli({"read-flash", "--chip", "ZAN50R2", "--port", chip.port(), "--offset", "0x10000", "--size",
                             "0x2_1000", "--out", out.string(), "--baud", "460800", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(out), chip.region(0x10000, 0x21000));
    const auto j = event(r, "read-flash");
    EXPECT_EQ(j["offset"], 0x10000);
    EXPECT_EQ(j["size"], 0x21000);
    EXPECT_EQ(j["md5"], zantool::md5_hex(chip.region(0x10000, 0x21000)));
    // This is the first progress event, and it must already carry the full size as its total.
    EXPECT_EQ(event(r, "progress")["total"], 0x21000);
    std::vector<std::string> names;
    // Lists the folder after the command ended, so a partial file under another name would show
    // up.
    for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app.bin"}) << "no temporary file stays behind";
}

TEST_F(CliTools, ReadFlashRefusesBadRegions) {
    ToolChip chip("ZAN7100", "02:51:0B:EE:71:04");
    const fs::path out = tmp_ / "dump.bin";
    // In the fourth row 0xffffff00 + 0x1000 = 0x100000f00 no longer fits 32 bits. In the fifth
    // 0x3ff000 + 0x2000 = 0x401000, which is 0x1000 past the end of the flash.
    const struct {
        const char* offset;
        const char* size;
        const char* says;
    } cases[] = {
        {"0x1z00", "0x100", "--offset '0x1z00' is not a flash address"},
        {"0x1000", "0x0", "--size '0x0' is zero"},
        {"0x1000", "lots", "--size 'lots' is not a size"},
        {"0xffffff00", "0x1000", "ends past the 32-bit address space"},
        // Known only once the chip told its flash size.
        {"0x3ff000", "0x2000", "goes past the end of the 4MB flash (0x400000 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        // The message has to be on standard error in both forms; --json adds an error event on
        // standard output and doesn't replace it.
        for (const bool json : {false, true}) {
            std::vector<std::string> args{"read-flash", "--chip", "ZAN7100", "--port", chip.port(), "--offset",
                                          c.offset,     "--size", c.size,    "--out",  out.string()};
            if (json) args.push_back("--json");
            const CliResult r = cli(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            if (json) {
                EXPECT_NE(event(r, "error")["message"].get<std::string>().find(c.says), std::string::npos);
            }
            // No row may leave a file, not even the last one, which is refused after the chip has
            // been reached.
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(CliTools, ReadEfuseToAFile) {
    ToolChip chip("ZAN50R2", "02:51:0B:EE:71:05");
    const fs::path out = tmp_ / "fuses/summary.txt";
    const CliResult r =
        cli({"read-efuse", "--chip", "ZAN50R2", "--port", chip.port(), "--out", out.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The event gives back the path exactly as it was passed to --out.
    EXPECT_EQ(event(r, "read-efuse")["file"], out.string());
    EXPECT_EQ(event(r, "read-efuse")["mac"], "02510bee7105");
    const std::string summary = read_text(out);
    EXPECT_NE(summary.find("ZAN50-R2 eFuse summary"), std::string::npos) << summary;
    EXPECT_NE(summary.find("02:51:0b:ee:71:05 (CRC OK)"), std::string::npos) << summary;
}

// A key burnt but not yet read-protected (a chip lost during provisioning)
// reads back in the clear; the summary says only that it is there, unless
// the operator asks for the bytes.
TEST_F(CliTools, ReadEfuseShowsKeyBlocksAsPresentUnlessAskedForTheBytes) {
    // The first row sets a purpose field along with the key. The second sets none, yet its summary
    // must still name a purpose.
    const struct {
        const char* model;
        const char* block;
        nlohmann::json fields;
        const char* says;
    } cases[] = {
        {"ZAN50R2", "BLOCK4", {{"KEY_PURPOSE_0", 4}}, "key present, purpose XTS_AES_128_KEY (bytes not shown)"},
        {"ZAN50", "BLOCK1", nlohmann::json::object(), "key present, purpose FLASH_ENCRYPTION (bytes not shown)"},
    };
    const std::string key_text = key_block_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ToolChip chip(c.model, "02:51:0B:EE:71:0A");
        // Comes before the first command, since it cycles the chip's power; the commands below
        // then all read the same burnt key.
        chip.burn_unprotected_key(c.block, c.fields, key_text);

        const CliResult plain = cli({"read-efuse", "--chip", c.model, "--port", chip.port()});
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_NE(plain.out.find(c.says), std::string::npos) << plain.out;
        const CliResult json = cli({"read-efuse", "--chip", c.model, "--port", chip.port(), "--json"});
        const fs::path out = tmp_ / (std::string(c.model) + ".txt");
        const CliResult file = cli({"read-efuse", "--chip", c.model, "--port", chip.port(), "--out", out.string()});
        ASSERT_EQ(file.status, 0) << file.err;
        // Covers both output streams, the JSON form and the written file, so the bytes can't get
        // out by a way the plain run doesn't show.
        for (const std::string& text : {plain.out, plain.err, json.out, json.err, read_text(out)}) {
            EXPECT_EQ(text.find(key_text.substr(0, 23)), std::string::npos) << text;
        }
        // This is mode 0644 compared exactly: a summary without key bytes may be read by others.
        EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

        // Has a name of its own, so the mode checked below belongs to a newly made file and not to
        // the summary written before.
        const fs::path keys = tmp_ / (std::string(c.model) + "-keys.txt");
        const CliResult shown = cli({"read-efuse", "--chip", c.model, "--port", chip.port(), "--show-keys"});
        const CliResult shown_file =
            cli({"read-efuse", "--chip", c.model, "--port", chip.port(), "--show-keys", "--out", keys.string()});
        ASSERT_EQ(shown.status, 0) << shown.err;
        ASSERT_EQ(shown_file.status, 0) << shown_file.err;
        // Here the full 32 bytes are searched for, so they must stand on one line, in order and
        // with single spaces.
        EXPECT_NE(shown.out.find(key_text), std::string::npos) << shown.out;
        EXPECT_NE(read_text(keys).find(key_text), std::string::npos);
        // Mode 0600 against 0644 above, with --show-keys as the only option that differs between
        // the two commands.
        EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << "a file with key bytes is the owner's alone";
    }
}

// --out never replaces what is not a regular file: a symbolic link, a pipe, a
// device. The command is refused before any port is touched, and what stood
// there is left as it is.
TEST_F(CliTools, OutputThatIsNotARegularFileIsRefusedAndLeftAsItIs) {
    ToolChip chip("ZAN50R2", "02:51:0B:EE:71:0B");
    // The link below points at this file, so a command that wrote through the link would change
    // its contents.
    write_text(tmp_ / "precious.bin", "kept");
    const struct {
        const char* name;
        // Puts the object at the given path and returns false when the system doesn't allow it;
        // that kind is then passed over.
        std::function<bool(const fs::path&)> make;
        const char* says;
    } kinds[] = {
        {"link",
         [&](const fs::path& p) {
             // Throws on failure, so reaching the return means that the link is there.
             fs::create_symlink(tmp_ / "precious.bin", p);
             return true;
         },
         "a symbolic link is there, not a regular file"},
        {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
         "a pipe or socket is there, not a regular file"},
        // Our own node of the null device (needs root): the system's devices are never put at risk.
        {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "a device is there, not a regular file"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const fs::path target = tmp_ / k.name;
        if (!k.make(target)) continue;
        // Looks at the entry itself. Following the link would report the regular file behind it,
        // and a replaced link would go unnoticed.
        const auto kind_before = fs::symlink_status(target).type();
        // Both commands that write a file have to keep the same rule, and each is tried on the
        // same object, which the first must have left in place.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"read-flash", "--offset", "0x0", "--size", "0x1000"},
              std::vector<std::string>{"read-efuse"}}) {
            SCOPED_TRACE(command[0]);
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--chip", "ZAN50R2", "--port", chip.port(), "--out", target.string(), "--json"});
            const CliResult r = cli(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("--out '" + target.string() + "': " + k.says), std::string::npos) << r.err;
            // The word would show that a connection had begun, so its absence backs the order: the
            // output path is checked first, the chip is contacted later.
            EXPECT_EQ(r.err.find("sync"), std::string::npos) << "refused before the port is used: " << r.err;
            EXPECT_EQ(fs::symlink_status(target).type(), kind_before);
        }
    }
    // The type checks can't see a write through the link, so the contents are compared once at the
    // end.
    EXPECT_EQ(read_text(tmp_ / "precious.bin"), "kept");
}

} // namespace
} // namespace quorben::test
