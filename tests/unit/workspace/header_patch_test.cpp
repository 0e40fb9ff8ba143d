/*
 * Checks that flash mode and speed land in a boot loader's header and leave other bytes alone,
 * first on bytes in memory and then through the two routes that write files. One route copies each
 * image below the run's folder for a download, the other lays the images into a single target
 * file. Whether an entry counts as the boot loader depends on chip, offset and route together, so
 * the same entry can be patched on one route and not on the other. The file tests also pin down
 * what is cleared beforehand and what remains after a failure.
 */
#include "workspace/combine_bin.h"
#include "workspace/flash_settings.h"
#include "workspace/header_patch.h"
#include "workspace/start_sequence.h"
#include "workspace/working_copy.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using quorben::test::read_file;
using quorben::test::write_file;
using test::InWorkDir;

// The run's own folder; the tests make copies below a fixed one.
const fs::path kRun = "dl_temp/run";

// Byte 2 is replaced by the mode. In byte 3 only the low half changes: the high half is the size
// code and must survive. Speed is an index, not the code itself, as index 3 becomes 0xF. So 0x9F
// with speed 0 keeps the 9 and becomes 0x90.
TEST(HeaderPatch, ReplacesModeAndFrequencyKeepsSizeCode) {
    struct Case {
        std::uint8_t b2, b3;
        int mode, speed;
        std::uint8_t want2, want3;
    };
    const Case cases[] = {
        {0x02, 0x20, 3, 3, 0x03, 0x2F}, // DOUT, 80MHz
        {0x00, 0x9F, 2, 0, 0x02, 0x90}, // size code 9 survives, 40MHz
        {0x04, 0x41, 0, 2, 0x00, 0x42}, // QIO, 20MHz
        {0xFF, 0xFF, 4, 1, 0x04, 0xF1}, // no magic check: any header is patched
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> img{0xE9, 0x03, c.b2, c.b3, 0xAA, 0xBB};
        // The result tests false on refusal and otherwise holds the new byte 3, in addition to the
        // change made in the image itself.
        const auto byte3 = patch_header(img, c.mode, c.speed);
        ASSERT_TRUE(byte3);
        EXPECT_EQ(*byte3, c.want3);
        EXPECT_EQ(img, (std::vector<std::uint8_t>{0xE9, 0x03, c.want2, c.want3, 0xAA, 0xBB}));
    }
}

// Bytes 2 and 3 must both exist, so three bytes are too few. Mode 4 and speed 3 are the highest
// indexes that the tests see accepted; 5, 4 and -1 are refused.
TEST(HeaderPatch, RefusesShortImagesAndIndexesWithoutEntry) {
    std::vector<std::uint8_t> short_img{0xE9, 0x03, 0x02};
    EXPECT_FALSE(patch_header(short_img, 2, 0));
    EXPECT_EQ(short_img, (std::vector<std::uint8_t>{0xE9, 0x03, 0x02}));
    std::vector<std::uint8_t> img{0xE9, 0x03, 0x02, 0x20};
    EXPECT_FALSE(patch_header(img, 5, 0));
    EXPECT_FALSE(patch_header(img, 0, 4));
    EXPECT_FALSE(patch_header(img, -1, 0));
    // Mode 0 with speed 4 is half valid. Had the mode been written before the speed was checked,
    // this byte would now be 0x00.
    EXPECT_EQ(img[2], 0x02);
}

// A chip has its own boot-loader offset, and the use can narrow it further: ZAN50V1 at 0x2000 and
// ZAN50R51 at 0x0 count only for the combined image. Lower case and a hyphen in the chip name are
// accepted, and an unknown chip has no such entry.
TEST(HeaderPatch, BootloaderEntriesPerUse) {
    struct Case {
        const char* chip;
        std::uint32_t offset;
        bool copy, combined;
    };
    const Case cases[] = {
        {"ZAN7100", 0x0, true, true},     {"ZAN50", 0x1000, true, true},     {"ZAN50", 0x0, false, false},
        {"ZAN50-M1", 0x1000, true, true}, {"zan50r4", 0x2000, true, true},   {"ZAN50V1", 0x2000, false, true},
        {"ZAN50R51", 0x0, false, true},   {"ZAN50L1", 0x1000, false, false}, {"ZAN99", 0x0, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_bootloader_entry(c.chip, c.offset, PatchUse::WorkingCopy), c.copy) << c.chip << " " << c.offset;
        EXPECT_EQ(is_bootloader_entry(c.chip, c.offset, PatchUse::Combined), c.combined) << c.chip << " " << c.offset;
    }
}

TEST(FlashSettings, NormalizesValuesWithoutTableEntry) {
    std::vector<std::string> notes;
    EXPECT_EQ(normalized({0, 3, 3}).speed, 3);
    // The fields stand in the order flag, speed, mode, while patch_header takes mode before speed.
    // Here speed 4 falls back to 0 and mode 5 to 2. The flag 7 becomes 1, not the 0 under which
    // the tests below get a patched header. Each replaced value adds one note.
    const FlashSettings s = normalized({7, 4, 5}, &notes);
    EXPECT_EQ(s.disable_change_bin, 1);
    EXPECT_EQ(s.speed, 0);
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(notes.size(), 3u);
}

class WorkingCopy : public InWorkDir {};

// An entry at a boot-loader candidate offset is copied under a name ending in _rep even when its
// bytes stay the same. Default settings change nothing, so both copies must equal their sources.
TEST_F(WorkingCopy, UnchangedImagesAreByteIdenticalAndBootCandidatesGetRep) {
    write_file("bin/boot.bin", image(0x02, 0x20, 100));
    write_file("bin/app.bin", image(0x02, 0x20, 5000, 0x11));
    // Run folder, page and port number together make up the path: run, then spi, then
    // downloadPanel1 below each of the two working folders.
    WorkingCopies copies(kRun, "spi", 1, "ZAN7100", FlashSettings{});
    const DownloadEntry boot = copies.flash_config("bin/boot.bin", 0x0);
    const DownloadEntry app = copies.flash_config("bin/app.bin", 0x10000);
    EXPECT_EQ(boot.path, "dl_temp/run/spi/bin_tmp/downloadPanel1/boot.bin_rep");
    EXPECT_EQ(boot.offset, 0u);
    EXPECT_EQ(app.path, "dl_temp/run/spi/bin_tmp/downloadPanel1/app.bin");
    EXPECT_EQ(read_file(boot.path), read_file("bin/boot.bin"));
    EXPECT_EQ(read_file(app.path), read_file("bin/app.bin"));
    // The _rep file exists in both folders, while the returned path points to the one below
    // bin_tmp. The app never goes through the second folder.
    EXPECT_TRUE(fs::exists("dl_temp/run/spi/_temp_by_dltool/downloadPanel1/boot.bin_rep"));
    EXPECT_FALSE(fs::exists("dl_temp/run/spi/_temp_by_dltool/downloadPanel1/app.bin_rep"));
}

TEST_F(WorkingCopy, PatchesOnlyTheChipsBootloaderEntry) {
    struct Case {
        const char* chip;
        std::uint32_t offset;
        bool patched;
    };
    const Case cases[] = {
        {"ZAN50", 0x1000, true},    // its boot-loader offset
        {"ZAN50", 0x0, false},      // a candidate offset but not ZAN50's: copied as _rep, unpatched
        {"ZAN50V1", 0x2000, false}, // not patched before a download
        {"ZAN50R4", 0x2000, true},
    };
    write_file("boot.bin", image(0x02, 0x20, 64));
    // Speed 3 and mode 3 turn the header bytes 0x02, 0x20 into 0x03, 0x2F.
    const FlashSettings dout_80{0, 3, 3};
    int port = 1;
    for (const Case& c : cases) {
        // Each case takes the next port number and so a folder of its own, which keeps it from
        // reading a boot.bin_rep left by the case before.
        WorkingCopies copies(kRun, "multi", port++, c.chip, dout_80);
        const DownloadEntry e = copies.flash_config("boot.bin", c.offset);
        const auto copy = read_file(e.path);
        SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.offset));
        EXPECT_TRUE(e.path.ends_with("boot.bin_rep"));
        ASSERT_EQ(copy.size(), 64u);
        EXPECT_EQ(copy[2], c.patched ? 0x03 : 0x02);
        EXPECT_EQ(copy[3], c.patched ? 0x2F : 0x20);
        // The header ends after four bytes and the rest must match the source. The size was
        // asserted above, so the range is valid, and the temporary vector lives until the whole
        // expression has been evaluated.
        EXPECT_TRUE(std::equal(copy.begin() + 4, copy.end(), read_file("boot.bin").begin() + 4));
    }
    EXPECT_EQ(read_file("boot.bin")[2], 0x02) << "the operator's file is never changed";
}

// Both sources would be called app.bin in one folder. The second copy must not replace the first,
// so the paths have to differ; the test leaves open what the new name looks like.
TEST_F(WorkingCopy, SameFileNameFromTwoFoldersGetsTwoCopies) {
    write_file("x/app.bin", image(0, 0, 32, 0x01));
    write_file("y/app.bin", image(0, 0, 32, 0x02));
    WorkingCopies copies(kRun, "multi", 3, "ZAN50", FlashSettings{});
    const DownloadEntry a = copies.flash_config("x/app.bin", 0x10000);
    const DownloadEntry b = copies.flash_config("y/app.bin", 0x20000);
    EXPECT_NE(a.path, b.path);
    EXPECT_EQ(read_file(a.path), read_file("x/app.bin"));
    EXPECT_EQ(read_file(b.path), read_file("y/app.bin"));
}

TEST_F(WorkingCopy, StartSequenceRebuildsTheFolderAndRefusesVanishedImages) {
    // This stands for a file left by an earlier job in the very folder that the next start will
    // use.
    write_file("dl_temp/run/multi/bin_tmp/downloadPanel2/stale.bin", Bytes{1, 2, 3});
    write_file("boot.bin", image(0x02, 0x20, 64));
    write_file("app.bin", image(0x02, 0x20, 64));
    const DownloadList checked{{"boot.bin", 0}, {"app.bin", 0x10000}};
    const StartPlan plan = prepare_copies(checked, kRun, "multi", 2, "ZAN7100", FlashSettings{0, 0, 0});
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan.download_list.size(), 2u);
    EXPECT_EQ(plan.download_list[0].offset, 0u);
    EXPECT_EQ(plan.download_list[1].offset, 0x10000u);
    EXPECT_FALSE(fs::exists("dl_temp/run/multi/bin_tmp/downloadPanel2/stale.bin"));
    // Offset 0 is the boot-loader entry of ZAN7100 and the flag is 0, so mode 0 replaces the 0x02
    // in the header.
    EXPECT_EQ(read_file(plan.download_list[0].path)[2], 0x00);

    // An image gone since the check: no job without it.
    fs::remove("app.bin");
    const StartPlan gone = prepare_copies(checked, kRun, "multi", 2, "ZAN7100", FlashSettings{});
    EXPECT_FALSE(gone.ok());
    // The boot image is still there and could be copied, but the plan holds no partial list.
    EXPECT_TRUE(gone.download_list.empty());
    ASSERT_EQ(gone.image_problems.size(), 1u);
    EXPECT_EQ(gone.image_problems[0], "image 'app.bin': no such file");
}

class Combine : public InWorkDir {};

TEST_F(Combine, FillsGapsWithFFAndPatchesTheBootloader) {
    write_file("boot.bin", image(0x02, 0x20, 0x1000));
    write_file("app.bin", image(0x02, 0x20, 0x100, 0x33));
    write_file("combine/old.txt.bak", Bytes{1});
    write_file("combine/keep.bin", Bytes{1});
    const CombineResult r =
        combine_bin({{"boot.bin", 0x1000}, {"app.bin", 0x10000}}, "combine/target.bin", {0, 3, 3}, "ZAN50");
    EXPECT_TRUE(r.conflicts.empty());
    const auto out = read_file("combine/target.bin");
    // The target begins at flash address 0 and ends with the last image: 0x10000 + 0x100 = 0x10100
    // bytes.
    ASSERT_EQ(out.size(), 0x10100u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 0x1000, [](auto b) { return b == 0xFF; }));
    // A header byte sits at the entry's offset plus its index, here 0x1000 + 2.
    EXPECT_EQ(out[0x1002], 0x03);
    EXPECT_EQ(out[0x1003], 0x2F);
    EXPECT_TRUE(std::all_of(out.begin() + 0x2000, out.begin() + 0x10000, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(out[0x10002], 0x02) << "only the boot-loader entry is patched";
    EXPECT_EQ(read_file("combine/SUCCESS.txt"), (std::vector<std::uint8_t>{'S', 'U', 'C', 'C', 'E', 'S', 'S', '\n'}));
    // The old result file goes although its name does not end in .txt, while the unrelated .bin
    // stays.
    EXPECT_FALSE(fs::exists("combine/old.txt.bak"));
    EXPECT_TRUE(fs::exists("combine/keep.bin"));
}

// The big image covers 0x0 to 0x2000 and the middle one lies inside it at 0x1000. Only the later
// of the two is named as the conflict, and the target is still written.
TEST_F(Combine, OverlapIsReportedAndLaterImagesKeepTheirOffsets) {
    write_file("big.bin", image(0, 0, 0x2000, 0x11));
    write_file("mid.bin", image(0, 0, 0x10, 0x22));
    write_file("far.bin", image(0, 0, 0x10, 0x33));
    write_file("combine/SUCCESS.txt", Bytes{'o', 'l', 'd'});
    const CombineResult r = combine_bin({{"big.bin", 0x0}, {"mid.bin", 0x1000}, {"far.bin", 0x3000}},
                                        "combine/target.bin", FlashSettings{}, "ZAN50");
    ASSERT_EQ(r.conflicts, std::vector<std::string>{"mid.bin"});
    // A SUCCESS file from an earlier run must not stand beside the new warning.
    EXPECT_FALSE(fs::exists("combine/SUCCESS.txt"));
    const auto warn = read_file("combine/WARNING.txt");
    EXPECT_EQ(std::string(warn.begin(), warn.end()), "mid.bin has CONFLICTS with other firmware\n");
    const auto out = read_file("combine/target.bin");
    ASSERT_EQ(out.size(), 0x3010u);
    // The later image wins the shared bytes, and the big one shows again behind it. Index 4 is the
    // first byte past the header, where the fill value starts.
    EXPECT_EQ(out[0x1004], 0x22);
    EXPECT_EQ(out[0x1FFF], 0x11);
    EXPECT_EQ(out[0x2000], 0xFF);
    EXPECT_EQ(out[0x3004], 0x33);
}

// An empty list is not an error. The second half shows the other side of the ZAN50V1 rule:
// unpatched in a working copy, patched in a combined image.
TEST_F(Combine, EmptyListGivesAnEmptyImageAndV1IsPatchedHere) {
    CombineResult r = combine_bin({}, "combine/target.bin", FlashSettings{}, "ZAN50V1");
    EXPECT_EQ(r.size, 0u);
    EXPECT_TRUE(fs::exists("combine/SUCCESS.txt"));
    write_file("boot.bin", image(0x02, 0x20, 16));
    combine_bin({{"boot.bin", 0x2000}}, "combine/target.bin", {0, 3, 0}, "ZAN50V1");
    EXPECT_EQ(read_file("combine/target.bin")[0x2002], 0x00);
}

TEST_F(Combine, FailureKeepsOldTargetAndWritesNoResultFile) {
    write_file("combine/target.bin", Bytes{7, 7, 7});
    write_file("a.bin", image(0, 0, 16));
    // The first image is readable and the second is missing, so the failure comes with part of the
    // input in order. The old target must survive untouched.
    EXPECT_THROW(combine_bin({{"a.bin", 0}, {"gone.bin", 0x1000}}, "combine/target.bin", FlashSettings{}, "ZAN50"),
                 std::system_error);
    EXPECT_EQ(read_file("combine/target.bin"), (std::vector<std::uint8_t>{7, 7, 7}));
    EXPECT_FALSE(fs::exists("combine/SUCCESS.txt"));
    EXPECT_FALSE(fs::exists("combine/WARNING.txt"));
    // Names with a leading dot are taken for temporary files, and a failed run must not leave one
    // behind.
    for (const auto& e : fs::directory_iterator("combine"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary file left: " << e.path();
}

} // namespace
} // namespace quorben::workspace
