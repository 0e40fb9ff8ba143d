// Key blocks on a virtual chip: keys go in with their purpose, secret keys
// read back as zeros, digests stay readable, a used block is refused, and
// bad key files give errors that name the problem.
#include "link/efuse/chip_state.h"
#include "link/efuse/efuse_commands.h"
#include "security_fixture.h"

#include <algorithm>
#include <sstream>

using namespace zanefuse;
using namespace sectest;

namespace {

// Burns keys from files or streams and then looks at the block text, the read and write locks and
// the flash encryption key check. A block prints its parts in the reverse of the file's order, so
// the tests pass that text through reversed_hex, which splits it at white space and joins the
// parts from last to first: "cc bb aa" becomes "aabbcc" and can be compared with the hex of the
// key. The parameterised test covers complete burns, and the later ones cover rejected files and a
// burn that stopped halfway. Results are read through a fresh or refreshed command object, so they
// reflect the chip.
std::string reversed_hex(const std::string& block_text) {
    std::istringstream in(block_text);
    std::vector<std::string> parts{std::istream_iterator<std::string>(in), {}};
    std::reverse(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

// The vectors run in parallel: entry i of each describes the same key. The purposes may be empty,
// as in the ZAN50 rows, where the block name already says what the key is for. A secret entry must
// be unreadable after the burn, the others must still show their bytes.
struct KeyCase {
    const char* name;
    const char* model;
    std::vector<std::string> blocks;
    std::vector<std::size_t> key_bytes;
    std::vector<std::string> purposes;
    std::vector<bool> secret;
};

class KeyBurns : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyBurns, KeysLandWithPurposeAndProtection) {
    const KeyCase& c = GetParam();
    Chip chip(c.model);
    auto cmds = efuse_interface::init_commands(*chip.loader, {.do_not_confirm = true});
    // The starting point: without a burnt key the check must say no, otherwise the positive result
    // at the end would prove nothing.
    EXPECT_FALSE(is_flash_encryption_key_valid(*chip.loader));
    std::vector<std::filesystem::path> files;
    std::vector<Bytes> keys;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        // The second argument differs for each key, so a digest that landed in another key's place
        // would not match.
        keys.push_back(random_bytes(c.key_bytes[i], 100 + static_cast<unsigned>(i)));
        files.push_back(chip.dir.path() / ("key" + std::to_string(i) + ".bin"));
        write_file(files.back(), keys.back());
    }
    cmds->burn_key_files(c.blocks, files, c.purposes);

    auto fresh = efuse_interface::init_commands(*chip.loader);
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        SCOPED_TRACE(c.blocks[i]);
        auto entry = fresh->efuses()[c.blocks[i]];
        // Secret or not, a burnt block must be closed to further writes; only the read side
        // differs between the two kinds.
        EXPECT_FALSE(entry.is_writeable());
        if (c.secret[i]) {
            EXPECT_FALSE(entry.is_readable());
            // A read-protected key reads back as zeros.
            if (std::string(c.model) != "ZAN50R1") {
                // 32 bytes give 64 hex digits. The R1 row is excepted because its key and digest
                // share one block, whose text therefore is not all zeros.
                EXPECT_EQ(reversed_hex(entry.get().as_text()), std::string(64, '0'));
            }
        } else {
            if (std::string(c.model) != "ZAN50R1") { // its key half hides the block
                EXPECT_TRUE(entry.is_readable());
            }
            // Looks for the first 16 bytes only, anywhere in the text. In the R1 row a 16-byte key
            // and a 32-byte digest go to the same block, which cannot hold 48 bytes, so the full
            // digest is not to be expected there.
            EXPECT_NE(reversed_hex(entry.get().as_text()).find(hex(Bytes(keys[i].begin(), keys[i].begin() + 16))),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(is_flash_encryption_key_valid(*chip.loader));
    // The same blocks a second time: refused, nothing else burnt.
    EXPECT_THROW(fresh->burn_key_files(c.blocks, files, c.purposes), EfuseError);
}

// The R2 row names BLOCK_KEY1 before BLOCK_KEY0, so the order of the files is not tied to the
// block numbers. The R1 row names the same block twice, told apart by purpose.
const KeyCase kKeyCases[] = {
    {"Zan50FlashAndV1", "ZAN50", {"secure_boot_v1", "flash_encryption"}, {32, 32}, {}, {true, true}},
    {"Zan50DigestStaysReadable", "ZAN50", {"flash_encryption", "secure_boot_v2"}, {32, 32}, {}, {true, false}},
    {"R2KeyAndDigest",
     "ZAN50R2",
     {"BLOCK_KEY1", "BLOCK_KEY0"},
     {32, 32},
     {"XTS_AES_128_KEY", "SECURE_BOOT_DIGEST0"},
     {true, false}},
    {"R1BothInBlockZero",
     "ZAN50R1",
     {"BLOCK_KEY0", "BLOCK_KEY0"},
     {16, 32},
     {"XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS", "SECURE_BOOT_DIGEST"},
     {true, false}},
};
INSTANTIATE_TEST_SUITE_P(Chips, KeyBurns, ::testing::ValuesIn(kKeyCases),
                         [](const auto& p) { return std::string(p.param.name); });

// In both cases the first file is good and the second is not, so a burn that checked its files one
// at a time would leave BLOCK_KEY2 written. The checks at the end look for exactly that.
TEST(KeyFiles, WrongLengthOrMissingGiveClearErrorsAndBurnNothing) {
    Chip chip("ZAN50M2");
    auto cmds = efuse_interface::init_commands(*chip.loader);
    write_file(chip.dir.path() / "short.bin", random_bytes(31, 1));
    write_file(chip.dir.path() / "good.bin", random_bytes(32, 2));
    struct Case {
        std::vector<std::filesystem::path> files;
        const char* text;
    };
    const Case cases[] = {
        {{chip.dir.path() / "good.bin", chip.dir.path() / "short.bin"}, "holds 31 bytes; 32 expected"},
        {{chip.dir.path() / "good.bin", chip.dir.path() / "missing.bin"}, "missing.bin"},
    };
    for (const auto& c : cases) {
        try {
            cmds->burn_key_files({"BLOCK_KEY2", "BLOCK_KEY3"}, c.files, {"XTS_AES_256_KEY_1", "XTS_AES_256_KEY_2"});
            ADD_FAILURE() << "no error";
        } catch (const EfuseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // A numbered key block says nothing about its use, so an empty purpose list is refused here,
    // unlike for the named ZAN50 blocks.
    EXPECT_THROW(cmds->burn_key_files({"BLOCK_KEY2"}, {chip.dir.path() / "good.bin"}, {}), EfuseError);
    auto fresh = efuse_interface::init_commands(*chip.loader);
    // Purpose 0, an open write lock and 64 zero digits together show an untouched block. Zeros
    // alone would not do, since a read-protected key looks the same.
    EXPECT_EQ(fresh->efuses().get("KEY_PURPOSE_2").as_int(), 0u);
    EXPECT_TRUE(fresh->efuses()["BLOCK_KEY2"].is_writeable());
    EXPECT_EQ(reversed_hex(fresh->efuses().get("BLOCK_KEY2").as_text()), std::string(64, '0'));
}

TEST(KeyFiles, AnUnprotectedKeyIsReadBackAndThenProtected) {
    // A provisioning that stopped after the key words: the secured download
    // reads the key back and burns the same file, which now only protects it.
    Chip chip("ZAN50");
    auto cmds = efuse_interface::init_commands(*chip.loader);
    const Bytes key = random_bytes(32, 7);
    // Burn the key words alone through the controller, as an interrupted burn would leave them.
    const ModelDef& m = cmds->efuses().model();
    // The planner only computes the words; nothing is burnt until they are written to the
    // registers. Taking just the data of block 1 from the plan leaves out the protection bits that
    // a normal key burn would add.
    BurnPlanner planner(cmds->efuses().image());
    planner.add_key("flash_encryption", key, "");
    const BlockWords words = planner.plan().data.at(1);
    for (unsigned w = 0; w < 8; ++w) chip.loader->write_reg(m.efuse_base + kPgmDataOffset + 4 * w, words[w]);
    // 1u << 8 selects block 1 as the target of the program command.
    chip.loader->write_reg(m.efuse_base + kPgmCmdOffset, kCmdMagic | (1u << 8) | kCmdProgram);
    ASSERT_EQ(chip.loader->read_reg(m.efuse_base + kStatusOffset), kStatusDone);

    // The register writes went past the command object, so it has to read the fuses again before
    // its view can be used.
    cmds->refresh();
    ASSERT_TRUE(cmds->efuses()["BLOCK1"].is_readable());
    EXPECT_EQ(reversed_hex(cmds->efuses().get("BLOCK1").as_text()), hex(key));
    // The right key words are in the block, yet the check still says no: it also needs the key to
    // be protected.
    EXPECT_FALSE(is_flash_encryption_key_valid(*chip.loader));
    // burn_key takes the key as a stream reference, so the stream must outlive the call. Its bytes
    // equal those already burnt, so no key bit changes.
    std::istringstream same(std::string(key.begin(), key.end()));
    cmds->burn_key({"flash_encryption"}, {std::ref<std::istream>(same)}, {});
    EXPECT_FALSE(cmds->efuses()["BLOCK1"].is_readable());
    EXPECT_TRUE(is_flash_encryption_key_valid(*chip.loader));
}

} // namespace
