// eFuse faults during a first flash-encryption provisioning: a chip lost
// between two burns, and an eFuse controller whose reads fail midway. The
// report must name what the chip really holds, no key may show, and a chip
// lost after its enable burns is refused next time unless forced, and then
// boots its firmware.
#include "link/secure/zansecure.h"
#include "secure_download_fixture.h"

#include <map>

namespace sdtest {
namespace {

using FieldMap = std::map<std::string, std::uint64_t>;

// Fields whose value differs between two readings of a chip's efuse.json.
FieldMap changed_fields(const Json& before, const Json& after) {
    FieldMap out;
    for (const auto& [name, value] : after["fields"].items())
        if (!before["fields"].contains(name) || before["fields"][name] != value) out[name] = value.get<std::uint64_t>();
    return out;
}

FieldMap reported_fields(const Json& provisioned) {
    FieldMap out;
    if (provisioned.is_object())
        for (const Json& f : provisioned["fuses_burnt"]) out[f["name"].get<std::string>()] = f["value"];
    return out;
}

class EfuseFault : public SecureDownload {
protected:
    struct Images {
        Bytes boot, app;
        std::vector<std::string> args;
    };
    Images images(const std::string& model) {
        Images im{image_bytes(0x3000, 21, true), image_bytes(0x5000, 22, false), {}};
        im.args = {image("bin/boot.bin", im.boot, boot_offset(model)), image("bin/app.bin", im.app, kAppOffset)};
        return im;
    }
    void flash_encryption(const std::string& model, bool forced) {
        conf(model, "security.conf",
             std::string("[FLASH ENCRYPTION]\nflash_encryption_en = True\n"
                         "[FLASH ENCRYPTION KEYS LOCAL SAVE]\nkeys_save_enable = True\n") +
                 (forced ? "[SECURE OTHER CONFIG]\nflash_force_write_enable = True\n" : ""));
    }
    // The lines of the plain key record that name `mac`.
    std::vector<std::string> record_lines(const std::string& mac) const {
        std::vector<std::string> out;
        std::istringstream in(read_text(work() / "secure/encrypt_keys.csv"));
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(mac + ",")) out.push_back(l);
        return out;
    }
};

// Where a model keeps its flash-encryption key in efuse.json.
struct KeySpot {
    std::string block;
    std::size_t bytes;
};
KeySpot key_spot(const std::string& model) {
    if (model == "ZAN50") return {"BLOCK1", 32};
    if (model == "ZAN50R1") return {"BLOCK3", 16};
    return {"BLOCK5", 32}; // BLOCK_KEY1
}

struct VanishCase {
    const char* name;
    std::string model;
    // Program commands that reach the fuses before the chip is lost.
    int programs;
    bool key_data_burnt;
    int xts; // the flash cipher's XTS flag; -1: a derived key, checked by the boot alone
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class ChipLost : public EfuseFault, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(ChipLost, BetweenTwoBurnsIsRefusedNextTimeAndBootsWhenForced) {
    const VanishCase& c = GetParam();
    boot_log_check(c.model);
    flash_encryption(c.model, false);
    const Images im = images(c.model);
    auto chip = this->chip(c.model, "lost", {"--fault", "efuse-vanish-after:" + std::to_string(c.programs)});
    const Json fresh = chip->efuses();
    const fs::path key_file = flash_key_file(*chip);

    const CliResult lost = download(*chip, im.args);
    const Json ls = summary(lost);
    EXPECT_NE(lost.status, 0);
    EXPECT_EQ(ls.value("passed", true), false) << ls.dump();
    const Json p = ls.value("provisioned", Json());
    // The steps that ran before the chip went: the plan held, the write never came.
    ASSERT_TRUE(p.is_object()) << ls.dump();
    const auto steps = p.value("steps_done", std::vector<std::string>{});
    EXPECT_TRUE(std::ranges::find(steps, "open the images") != steps.end()) << p.dump();
    EXPECT_TRUE(std::ranges::find(steps, "write the images") == steps.end()) << p.dump();
    const Json after_loss = chip->efuses();
    EXPECT_EQ(after_loss["fields"].value("RD_DIS", 0u), 0u) << "the key was protected before the loss";
    const KeySpot spot = key_spot(c.model);
    const Bytes in_chip = key_in_block(*chip, spot.block, 0, spot.bytes);
    EXPECT_EQ(std::ranges::any_of(in_chip, [](std::uint8_t b) { return b != 0; }), c.key_data_burnt);
    if (!c.key_data_burnt) {
        // Only the enable burns are in: the report names exactly those.
        EXPECT_EQ(reported_fields(p), changed_fields(fresh, after_loss)) << ls.dump();
        EXPECT_TRUE(p.is_object() && p["keys"].empty()) << ls.dump();
    } else {
        EXPECT_TRUE(in_chip == read_file(key_file)) << "the chip holds another key than the key file";
        ASSERT_TRUE(p.is_object()) << ls.dump();
        ASSERT_EQ(p["keys"].size(), 1u) << "a key whose bits are in the chip is not reported: " << p.dump();
        EXPECT_EQ(p["keys"][0].value("sha256", ""), sha256_hex(read_file(key_file))) << p.dump();
    }
    expect_report_matches_chip(p, *chip);
    // A chip that failed keeps its key file, for its retry.
    ASSERT_TRUE(fs::exists(key_file)) << "the lost chip's key file is gone";
    expect_private(key_file);
    const Bytes kept = read_file(key_file);
    expect_no_key_text(lost, {key_file});

    // Powered up again without the fault: its ROM starts with encryption on.
    chip->options().extra.erase(std::ranges::find(chip->options().extra, "--fault"), chip->options().extra.end());
    chip->restart();
    const Bytes flash_after_loss = chip->flash();
    const CliResult refused = download(*chip, im.args);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(summary(refused).value("message_number", Json()), Json(14)) << refused.out;
    EXPECT_TRUE(chip->flash() == flash_after_loss) << "a refused download wrote";

    flash_encryption(c.model, true);
    const Json before_forced = chip->efuses();
    const CliResult forced = download(*chip, im.args);
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    const Json fs_summary = summary(forced);
    EXPECT_EQ(fs_summary.value("passed", false), true);
    const std::string forced_text = visible_text(forced);
    EXPECT_NE(forced_text.find("...fw check pass ..."), std::string::npos) << forced.out;
    // Passed: the key is in the chip (and the record) alone.
    const Bytes key = key_in_block(*chip, spot.block, 0, spot.bytes);
    expect_no_key_files_of(*chip);
    // A key read back is the one kept; a chip that had none got a new one.
    EXPECT_EQ(key == kept, c.key_data_burnt) << "kept key file " << (key == kept ? "reused" : "not reused");

    // What the forced download reports is what it did: fuses it burnt (none
    // that were set already), the key the chip got, a verified write.
    const Json fp = fs_summary.value("provisioned", Json());
    ASSERT_TRUE(fp.is_object()) << fs_summary.dump();
    const FieldMap changed = changed_fields(before_forced, chip->efuses());
    for (const auto& [name, value] : reported_fields(fp))
        EXPECT_TRUE(changed.contains(name)) << name << " is reported burnt, but the chip held it already";
    ASSERT_EQ(fp["keys"].size(), 1u) << fp.dump();
    EXPECT_EQ(fp["keys"][0].value("sha256", ""), sha256_hex(key));
    EXPECT_NE(forced_text.find(c.key_data_burnt ? "that key is kept" : "a new key is burnt"), std::string::npos)
        << forced_text;
    EXPECT_EQ(fp.value("write_verified", false), true) << fp.dump();
    // The record: the chip's one unmarked line holds the key in its fuses, the lost download's line is marked.
    const std::vector<std::string> lines = record_lines(chip->mac_digits());
    ASSERT_EQ(lines.size(), 2u) << read_text(work() / "secure/encrypt_keys.csv");
    EXPECT_TRUE(lines[0].ends_with(",superseded")) << lines[0];
    EXPECT_FALSE(lines[1].ends_with(",superseded")) << lines[1];
    const std::string tail = lines[1].substr(chip->mac_digits().size() + 1);
    EXPECT_EQ(tail.substr(0, tail.find(',')), upper(hex(key))) << "the record names another key";
    EXPECT_EQ(fp.value("records_superseded", 0), 1);
    if (c.xts >= 0) {
        for (const auto& [plain, offset] : {std::pair{&im.boot, boot_offset(c.model)}, std::pair{&im.app, kAppOffset}})
            EXPECT_TRUE(zansecure::decrypt_flash(key, offset, c.xts, chip->flash(offset, plain->size())) == *plain)
                << "at " << offset;
    }
    expect_no_key_bytes(forced, key, "the chip's key");
    expect_no_key_bytes(forced, kept, "the kept key file");
}

// Program commands of a first provisioning: the enable burn (one command: the
// counter, and on ZAN50 its configuration beside it), then the key's data
// (ZAN50R2: its purpose field, then its block), then its protection.
INSTANTIATE_TEST_SUITE_P(Models, ChipLost,
                         ::testing::Values(VanishCase{"R2AfterTheEnableBurn", "ZAN50R2", 1, false, 1},
                                           VanishCase{"Zan50AfterTheEnableBurn", "ZAN50", 1, false, 0},
                                           VanishCase{"R2BeforeTheKeyProtection", "ZAN50R2", 3, true, 1},
                                           VanishCase{"Zan50BeforeTheKeyProtection", "ZAN50", 2, true, 0},
                                           VanishCase{"R1BeforeTheKeyProtection", "ZAN50R1", 2, true, -1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EfuseFault, ReadsFailingMidwayEndTheJobAndTheReportMatchesTheChip) {
    struct Case {
        const char* where;
        std::uint64_t good_reads; // reads of the eFuse window that still answer (ZAN50R2: 88 a full read)
        int message_number;
        std::string_view logged;
    };
    const Case cases[] = {
        {"the job opens the eFuses", 0, 17, "get efuse fail:"},
        {"the download reads them again", 100, 17, "download tool recover error:"},
        {"the enable burn reads before burning", 300, 8, "efuse_enable_security error:"},
        {"the enable burn checks what it burnt", 400, 8, "efuse_enable_security error:"},
    };
    const std::string model = "ZAN50R2";
    flash_encryption(model, false);
    const Images im = images(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        auto chip = this->chip(model, "reads" + std::to_string(c.good_reads),
                               {"--fault", "efuse-read-fail-after:" + std::to_string(c.good_reads)}, true);
        const Json fresh = chip->efuses();
        const CliResult r = download(*chip, im.args);
        const Json s = summary(r);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(s.value("passed", true), false) << s.dump();
        EXPECT_EQ(s.value("message_number", Json()), Json(c.message_number)) << s.dump();
        EXPECT_NE(visible_text(r).find(c.logged), std::string::npos) << r.out;
        const Json p = s.value("provisioned", Json());
        EXPECT_EQ(reported_fields(p), changed_fields(fresh, chip->efuses())) << s.dump();
        EXPECT_TRUE(!p.is_object() || p["keys"].empty()) << s.dump();
        EXPECT_EQ(chip->fuse("KEY_PURPOSE_1"), 0u);
        EXPECT_TRUE(chip->flash(kAppOffset, 16) == Bytes(16, 0xFF)) << "images written";
        expect_no_key_text(r, {flash_key_file(*chip)});
    }
}

} // namespace
} // namespace sdtest
