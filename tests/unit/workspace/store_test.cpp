// The workspace's settings through the real configuration store, in a fresh
// working directory each time.
#include "workspace/flash_settings.h"
#include "workspace/image_list_store.h"
#include "workspace/port_settings.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

using quorben::test::read_text;
using quorben::test::write_text;
using test::InWorkDir;
class Store : public InWorkDir {
protected:
    // Both helpers work in the folder of the model ZAN50M1, in lower case. The second argument of
    // the load and save calls picks the file in it, so spi, multi and hspi do not share settings.
    std::string file(const std::string& name) const { return read_text("configure/zan50m1/" + name); }
    void put(const std::string& name, const std::string& text) const { write_text("configure/zan50m1/" + name, text); }
};

TEST_F(Store, ImageRowsRoundTripAndDefaultsAreWrittenBack) {
    std::vector<ImageRow> rows(kImageRows);
    rows[1] = {true, "bin/boot.bin", "0x1000"};
    rows[4] = {false, "bin/app.bin", "not hex"}; // saved as it is
    ASSERT_TRUE(save_image_rows("ZAN50M1", "multi", rows, "./bin/"));
    const std::vector<ImageRow> back = load_image_rows("ZAN50M1", "multi");
    ASSERT_EQ(back.size(), kImageRows);
    EXPECT_TRUE(back[1].selected);
    EXPECT_EQ(back[1].path, "bin/boot.bin");
    EXPECT_EQ(back[1].offset_text, "0x1000");
    EXPECT_FALSE(back[4].selected);
    EXPECT_EQ(back[4].offset_text, "not hex");
    const std::string text = file("multi_download.conf");
    EXPECT_NE(text.find("file_sel1 = 1"), std::string::npos) << text;
    EXPECT_NE(text.find("file_flag13 = False"), std::string::npos) << "read at load, so added with its default";
    EXPECT_NE(text.find("default_path = ./bin/"), std::string::npos);
}

TEST_F(Store, MalformedSelectionLoadsUnselected) {
    put("spi_download.conf", "[DOWNLOAD PATH]\nfile_sel0 = maybe\nfile_path0 = a.bin\nfile_offset0 = 0\n");
    const auto rows = load_image_rows("ZAN50M1", "spi");
    // One bad field costs only itself: maybe is read as not selected, while the path in the same
    // row still loads.
    EXPECT_FALSE(rows[0].selected);
    EXPECT_EQ(rows[0].path, "a.bin");
    EXPECT_NE(file("spi_download.conf").find("file_sel0 = maybe"), std::string::npos) << "the operator's text stays";
}

TEST_F(Store, FlashSettingsDefaultsAndOutOfRangeValues) {
    // No file exists at this point, so the three values are pure defaults, and the load itself
    // writes them out.
    FlashSettings first = load_flash_settings("ZAN50M1", "spi");
    EXPECT_EQ(first.disable_change_bin, 1);
    EXPECT_EQ(first.speed, 0);
    EXPECT_EQ(first.mode, 2);
    const std::string text = file("spi_download.conf");
    EXPECT_NE(text.find("spicfgdis = 1"), std::string::npos) << text;

    put("multi_download.conf", "[FLASH_CRYSTAL]\nspicfgdis = 0\nspispeed = 3\nspimode = 3\n");
    const FlashSettings set = load_flash_settings("ZAN50M1", "multi");
    // The stored flag is a negative: spicfgdis = 0 means the patch is on.
    EXPECT_TRUE(set.patch_enabled());
    EXPECT_EQ(set.speed, 3);
    EXPECT_EQ(set.mode, 3);

    put("hspi_download.conf", "[FLASH_CRYSTAL]\nspicfgdis = 5\nspispeed = 9\nspimode = fast\n");
    std::vector<std::string> notes;
    const FlashSettings odd = load_flash_settings("ZAN50M1", "hspi", &notes);
    // 5 and 9 are integers outside their ranges, so each falls back to its default and adds a
    // note.
    EXPECT_EQ(odd.disable_change_bin, 1);
    EXPECT_EQ(odd.speed, 0);
    EXPECT_EQ(odd.mode, 2);
    EXPECT_EQ(notes.size(), 2u) << "the non-integer mode is replaced by the store, silently";
}

TEST_F(Store, PortSettingsPickTheRateFromTheModelsList) {
    put("multi_download.conf", "[DOWNLOAD]\ncom_port3 =  /dev/ttyUSB3 \nbaudrate3 = 2\nbaudrate4 = 9\n");
    // The spaces around the port path are trimmed. The stored baudrate is an index, not a rate: 2
    // gives 460800 and, in the same list, 3 is 576000.
    const PortSettings p3 = load_port_settings("ZAN50M1", "multi", 3);
    EXPECT_EQ(p3.com_port, "/dev/ttyUSB3");
    EXPECT_EQ(p3.rate, 460800u);
    const PortSettings p4 = load_port_settings("ZAN50M1", "multi", 4);
    // Index 9 is past the end of the list, so it becomes -1 with rate 0 instead of the nearest
    // valid rate.
    EXPECT_EQ(p4.baud_index, -1);
    EXPECT_EQ(p4.rate, 0u);
    EXPECT_EQ(baud_choices("ZAN7100").back(), 1500000u);
    EXPECT_EQ(baud_choices("ZAN50M1")[3], 576000u);
    // Saving writes the index as loaded, so the 9 in the file turns into -1; checkmac4 was not in
    // the text put there and appears as 1.
    ASSERT_TRUE(save_port_settings("ZAN50M1", "multi", 4, p4));
    const std::string text = file("multi_download.conf");
    EXPECT_NE(text.find("baudrate4 = -1"), std::string::npos) << text;
    EXPECT_NE(text.find("checkmac4 = 1"), std::string::npos) << text;
}

} // namespace
} // namespace quorben::workspace
