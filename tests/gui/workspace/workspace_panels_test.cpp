// The image list, flash settings, settings lock, CombineBin and CRC panels in
// real windows under Xvfb, driven by widget names, each test in a fresh
// working folder as the program runs in one.
#include "panel_host.h"
#include "reference_crc.h"
#include "temp_dir.h"
#include "test_files.h"

#include "config/my_logger.h"
#include "workspace/gui/desktop.h"
#include "workspace/gui/download_main_panel.h"
#include "workspace/gui/field_colours.h"

#include <gtest/gtest.h>
#include <wx/radiobox.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using workspace::gui::kBlankColour;
using workspace::gui::kInvalidColour;
using workspace::gui::kValidColour;
using workspace::gui::PanelContext;

// Set by main() once the toolkit has started and its application object is initialised. While it
// is false, every test of the fixture skips before it creates a window.
bool g_have_display = false;

// The two contexts keep their settings in different files: this one in spi_download.conf, the
// factory one in multi_download.conf. Only the factory context makes PanelHost build the CRC box.
PanelContext develop(const std::string& chip = "ZAN50M1") { return {chip, "spi", false, "develop", "uart"}; }
PanelContext factory(const std::string& chip = "ZAN50M1") { return {chip, "multi", true, "factory", "uart"}; }

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

class Panels : public ::testing::Test {
protected:
    // The old working folder is remembered before the switch. When the test is skipped previous_
    // stays empty, and TearDown, which still runs, then changes no folder.
    void SetUp() override {
        if (!g_have_display) GTEST_SKIP() << "no X display (scripts/test.sh starts Xvfb)";
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        // Records the folders the panels ask to open, so that no file manager starts. The callback
        // holds this fixture's address and must be removed before the fixture goes.
        workspace::gui::set_folder_opener([this](const std::string& f) { opened_.push_back(f); });
    }
    // The hooks are global and may refer to the fixture or to a test's locals, so they are reset
    // even when a test stopped at a failed assertion. The working folder is restored before dir_
    // is destroyed, so the process no longer stands in it.
    void TearDown() override {
        workspace::gui::set_folder_opener({});
        workspace::gui::set_file_chooser({});
        config::set_console_writer({});
        if (!previous_.empty()) fs::current_path(previous_);
    }

    // The folder name is the chip in lower case: settings of "ZAN50M1" are found under "zan50m1".
    // The path is relative, so it works only while the test's folder is current.
    static std::string conf(const std::string& chip, const std::string& file) {
        return read_text("configure/" + chip + "/" + file);
    }
    // Fills one row as an operator would, with a focus-lost event after each field. The tick comes
    // last, so its event sees the final path and offset. Rows are numbered from 1.
    static void row(PanelHost& h, int n, bool selected, const std::string& path, const std::string& offset) {
        const std::string k = std::to_string(n);
        type_into(h.find<wxTextCtrl>("image_path_" + k), path);
        type_into(h.find<wxTextCtrl>("image_offset_" + k), offset);
        toggle(h.find<wxCheckBox>("image_sel_" + k), selected);
    }
    static wxColour path_colour(PanelHost& h, int n) {
        return h.find<wxTextCtrl>("image_path_" + std::to_string(n)).GetBackgroundColour();
    }
    static wxColour offset_colour(PanelHost& h, int n) {
        return h.find<wxTextCtrl>("image_offset_" + std::to_string(n)).GetBackgroundColour();
    }
    // A widget without a tooltip gives an empty string, so a test can compare with "" to show that
    // an earlier reason was cleared.
    static std::string tip(wxWindow& w) { return w.GetToolTip() ? w.GetToolTipText().utf8_string() : ""; }

    TempDir dir_;
    // Empty until SetUp has switched folders, which is how TearDown knows whether there is
    // anything to restore.
    fs::path previous_;
    std::vector<std::string> opened_;
};

TEST_F(Panels, ImageListColoursItsFieldsAndTurnsSelectedRowsIntoTheSortedList) {
    write_file("bin/boot.bin", bytes(0x800, 0x11));
    write_file("bin/app.bin", bytes(0x1800, 0x22));
    write_file("bin/app2.bin", bytes(0x100, 0x33));
    PanelHost h(develop());

    row(h, 1, true, "bin/boot.bin", "0x10000");
    // Surrounding spaces are ignored and the digits are hexadecimal even without a prefix, so this
    // row stands at 0x1000.
    row(h, 2, true, "bin/app.bin", " 1000 ");
    row(h, 5, true, "bin/app2.bin", "0x1_0000"); // same offset as row 1: row 5 wins
    row(h, 3, false, "bin/nothing.bin", "zz");   // unselected: never counts
    EXPECT_EQ(path_colour(h, 1), kValidColour);
    EXPECT_EQ(offset_colour(h, 2), kValidColour);
    EXPECT_EQ(path_colour(h, 3), kBlankColour) << "toggling a row off turns its fields white";

    const auto list = h.images->check_all();
    ASSERT_TRUE(list.has_value());
    // Three ticked rows give two entries. Rows 1 and 5 both mean 0x10000, since the underscore
    // only separates digits, and row 5 replaces row 1. Row 2 comes first because 0x1000 is lower.
    const workspace::DownloadList expected{{"bin/app.bin", 0x1000}, {"bin/app2.bin", 0x10000}};
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(offset_colour(h, 3), kBlankColour);
    EXPECT_EQ(path_colour(h, 14), kBlankColour);

    // Each bad selected row is red with the reason on its field, and fails the list.
    fs::create_directory("bin/folder");
    write_file("bin/empty.bin", std::vector<std::uint8_t>{});
    struct Bad {
        const char* path;
        const char* offset;
        bool path_red;
        const char* why;
    };
    // Each case has one fault, so exactly one field may turn red. 0x100000000 is the first value
    // that no longer fits in 32 bits; the empty and the negative offset must be refused and not
    // read as 0.
    const Bad cases[] = {
        {"bin/nothing.bin", "0x0", true, "no such file"},
        {"bin/folder", "0x0", true, "not a regular file"},
        {"bin/empty.bin", "0x0", true, "file is empty"},
        {"bin/boot.bin", "zz", false, "not a flash address"},
        {"bin/boot.bin", "", false, "not a flash address"},
        {"bin/boot.bin", "0x100000000", false, "not a flash address"},
        {"bin/boot.bin", "-0x10", false, "not a flash address"},
    };
    // All cases go through row 7 while rows 1, 2 and 5 stay good, so a failing list can only come
    // from this row.
    for (const Bad& b : cases) {
        SCOPED_TRACE(std::string(b.path) + " @ " + b.offset);
        row(h, 7, true, b.path, b.offset);
        EXPECT_FALSE(h.images->check_all().has_value());
        auto& path = h.find<wxTextCtrl>("image_path_7");
        auto& offset = h.find<wxTextCtrl>("image_offset_7");
        EXPECT_EQ(path.GetBackgroundColour(), b.path_red ? kInvalidColour : kValidColour);
        EXPECT_EQ(offset.GetBackgroundColour(), b.path_red ? kValidColour : kInvalidColour);
        // The reason must be on the field that is red, not on its neighbour.
        EXPECT_NE(tip(b.path_red ? static_cast<wxWindow&>(path) : offset).find(b.why), std::string::npos);
        EXPECT_EQ(path_colour(h, 1), kValidColour) << "the good rows stay green";
    }
    // A field of an unselected row keeps its colour when it loses focus.
    toggle(h.find<wxCheckBox>("image_sel_7"), false);
    type_into(h.find<wxTextCtrl>("image_offset_3"), "still not hex");
    EXPECT_EQ(offset_colour(h, 3), kBlankColour);

    // Saved as they stand, bad rows included; a new panel shows them again.
    h.images->save_settings();
    PanelHost again(develop());
    EXPECT_TRUE(again.find<wxCheckBox>("image_sel_5").GetValue());
    EXPECT_EQ(text(again.find<wxTextCtrl>("image_path_5")), "bin/app2.bin");
    EXPECT_EQ(text(again.find<wxTextCtrl>("image_offset_5")), "0x1_0000");
    EXPECT_EQ(text(again.find<wxTextCtrl>("image_offset_3")), "still not hex");
    EXPECT_FALSE(again.find<wxCheckBox>("image_sel_3").GetValue());
}

// Images in one flash sector show as the list is edited, not only after START.
TEST_F(Panels, OverlappingImagesTurnTheirRowsRedAtOnceNamingTheOtherFile) {
    write_file("bin/boot.bin", bytes(0x1800, 0x11)); // ends in the sector at 0x1000
    write_file("bin/app.bin", bytes(0x3000, 0x22));
    PanelHost h(develop());
    row(h, 1, true, "bin/boot.bin", "0x0");
    row(h, 3, true, "bin/app.bin", "0x1000");
    // boot.bin covers 0x0 to 0x17FF and app.bin starts at 0x1000. No byte would overlap if
    // boot.bin ended at 0x1000, but here its tail lies in app.bin's first sector. Both rows must
    // report it, each naming the other's file, without a call to check_all().
    for (const auto& [n, other] : {std::pair{1, "bin/app.bin"}, std::pair{3, "bin/boot.bin"}}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(path_colour(h, n), kInvalidColour);
        EXPECT_EQ(offset_colour(h, n), kInvalidColour);
        const std::string why = tip(h.find<wxTextCtrl>("image_path_" + std::to_string(n)));
        EXPECT_NE(why.find(std::string("shares a flash sector with ") + other), std::string::npos) << why;
    }
    // The next sector is free: both rows are green again.
    type_into(h.find<wxTextCtrl>("image_offset_3"), "0x2000");
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(path_colour(h, n), kValidColour);
        EXPECT_EQ(offset_colour(h, n), kValidColour);
        // The tooltip must go with the red colour, or a green row would still show the old
        // conflict.
        EXPECT_EQ(tip(h.find<wxTextCtrl>("image_path_" + std::to_string(n))), "");
    }
    // Unticking one of two overlapping rows clears the other.
    type_into(h.find<wxTextCtrl>("image_offset_3"), "0x1000");
    EXPECT_EQ(path_colour(h, 1), kInvalidColour);
    // Unticking sends no event to row 1, so its colour changes only if the panel checks the whole
    // list again.
    toggle(h.find<wxCheckBox>("image_sel_3"), false);
    EXPECT_EQ(path_colour(h, 1), kValidColour);
}

TEST_F(Panels, BrowseFillsThePathDevelopmentFollowsTheFolderFactoryStoresItRelative) {
    write_file("bin/sub/app.bin", bytes(16, 1));
    write_file("notes/readme.txt", bytes(16, 2));
    const std::string cwd = fs::current_path().string();
    workspace::gui::FileRequest seen;
    std::string choose; // empty: the operator cancels
    // Stands in for the file dialog: it keeps the request for inspection and answers with
    // `choose`, where no value means cancel. Both are captured by reference, so a test step sets
    // `choose` before the press, which runs the handler at once.
    workspace::gui::set_file_chooser([&](wxWindow*, const workspace::gui::FileRequest& r) {
        seen = r;
        return choose.empty() ? std::nullopt : std::optional<std::string>(choose);
    });
    {
        PanelHost h(develop());
        auto& path = h.find<wxTextCtrl>("image_path_4");
        choose = cwd + "/bin/sub/app.bin";
        press(h.find<wxButton>("image_browse_4"));
        EXPECT_EQ(seen.title, "Choose a file");
        EXPECT_EQ(seen.wildcard, "Binary file (*.bin)|*.bin|Image file (*.img)|*.img|All files (*.*)|*.*");
        // With no earlier choice the development page starts browsing in the working folder.
        EXPECT_EQ(seen.folder, cwd);
        EXPECT_EQ(text(path), choose);
        EXPECT_EQ(path.GetBackgroundColour(), kValidColour);
        EXPECT_TRUE(h.find<wxCheckBox>("image_sel_4").GetValue()) << "a chosen file's row is ticked";

        choose = cwd + "/notes/readme.txt"; // neither .bin nor .img: the folder stays
        press(h.find<wxButton>("image_browse_5"));
        // The request was recorded before the text file was chosen, so it shows the folder taken
        // over from app.bin. The next line shows that the text file did not move it.
        EXPECT_EQ(seen.folder, cwd + "/bin/sub");
        EXPECT_EQ(h.images->default_path(), cwd + "/bin/sub");

        choose.clear();
        press(h.find<wxButton>("image_browse_4"));
        EXPECT_EQ(text(path), cwd + "/bin/sub/app.bin") << "cancel changes nothing";
        h.images->save_settings();
    }
    // The development page stores the followed folder as an absolute path, so the next start can
    // continue there.
    EXPECT_NE(conf("zan50m1", "spi_download.conf").find("default_path = " + cwd + "/bin/sub\n"), std::string::npos);

    ModalScript script;
    PanelHost f(factory());
    // The factory page starts locked. The script has no queued answers, so it replies OK to the
    // question and the rows are released.
    toggle(f.find<wxCheckBox>("lock_button"), false);
    choose = cwd + "/bin/sub/app.bin";
    press(f.find<wxButton>("image_browse_1"));
    EXPECT_EQ(seen.folder, "./bin/");
    EXPECT_EQ(text(f.find<wxTextCtrl>("image_path_1")), "bin/sub/app.bin");
    // The file lies one level above the working folder and the test never creates it. It must
    // still become a relative path, here with a leading "..".
    choose = fs::path(cwd).parent_path().string() + "/elsewhere.bin";
    press(f.find<wxButton>("image_browse_2"));
    EXPECT_EQ(text(f.find<wxTextCtrl>("image_path_2")), "../elsewhere.bin");
    // Two files were chosen, one outside ./bin/, and the factory page's starting folder has still
    // not moved.
    EXPECT_EQ(f.images->default_path(), "./bin/");
    // The chooser refers to locals of this test, so it is taken out before they go out of scope.
    workspace::gui::set_file_chooser({});
}

TEST_F(Panels, GarbageInTheSettingsGivesDefaultsAndAClearNoteWithoutLosingAValue) {
    write_text("configure/zan7100/spi_download.conf",
               "[DOWNLOAD PATH]\nfile_sel1 = maybe\nfile_path1 = bin/x.bin\nfile_offset1 = 0x1000\n"
               "file_sel3 = yes\nfile_path3 = bin/<?*|>\t.bin\nfile_offset3 = 0x0\n\n"
               "[FLASH_CRYSTAL]\nspicfgdis = 0\nspispeed = fast\nspimode = 9\n");
    {
        // Keys count rows from 0, the screen from 1.
        PanelHost h(develop("ZAN7100"));
        // Building the panels must not rewrite a value they could not read.
        EXPECT_NE(conf("zan7100", "spi_download.conf").find("file_sel1 = maybe"), std::string::npos);
        // A malformed boolean loads the row unselected; the file keeps the text until the page saves.
        EXPECT_FALSE(h.find<wxCheckBox>("image_sel_2").GetValue());
        EXPECT_EQ(text(h.find<wxTextCtrl>("image_path_2")), "bin/x.bin");
        // "yes" counts as a true boolean. It stands under file_sel3, which is row 4 on the screen.
        EXPECT_TRUE(h.find<wxCheckBox>("image_sel_4").GetValue());
        EXPECT_FALSE(h.images->check_all().has_value()) << "the odd path is simply a missing file";
        EXPECT_EQ(path_colour(h, 4), kInvalidColour);

        const workspace::FlashSettings s = h.flash->settings();
        EXPECT_EQ(s.disable_change_bin, 0);
        // "fast" is no number and 9 is a number without an entry. Both fall back to the defaults,
        // 0 for the speed and 2 for the mode, and the radio boxes show the same.
        EXPECT_EQ(s.speed, 0);
        EXPECT_EQ(s.mode, 2);
        EXPECT_EQ(h.find<wxRadioBox>("spi_speed").GetSelection(), 0);
        EXPECT_EQ(h.find<wxRadioBox>("spi_mode").GetSelection(), 2);
        EXPECT_FALSE(h.find<wxCheckBox>("do_not_chg_bin").GetValue());
        for (const char* name : {"spi_speed", "spi_mode"}) EXPECT_FALSE(h.find<wxWindow>(name).IsEnabled()) << name;
        EXPECT_FALSE(h.find<wxCheckBox>("do_not_chg_bin").IsEnabled());
        EXPECT_FALSE(h.find<wxButton>("default_button").IsEnabled());
        EXPECT_NE(text(h.find<wxTextCtrl>("detected_info")).find("SPIMODE 9 has no entry"), std::string::npos);
        // Both panels save into the same file, so each has to leave the other's section intact.
        // The checks below read the result of both saves.
        h.flash->save_settings();
        h.images->save_settings();
    }
    const std::string file = conf("zan7100", "spi_download.conf");
    // The malformed boolean is written as the 0 the row actually showed, while the path beside it
    // is kept.
    EXPECT_NE(file.find("file_sel1 = 0\nfile_path1 = bin/x.bin\n"), std::string::npos) << file;
    EXPECT_NE(file.find("spispeed = fast"), std::string::npos) << "an unreadable number stays for its owner to fix";
    EXPECT_NE(file.find("spimode = 9"), std::string::npos) << "a value without an entry stays for its owner to fix";
}

TEST_F(Panels, FactoryStartsLockedAndReleasesOnlyAfterConfirmation) {
    // The hook must be in place before the lock is touched. Without it the question would open as
    // a real message box and wait for an operator.
    ModalScript script;
    PanelHost h(factory());
    auto& lock = h.find<wxCheckBox>("lock_button");
    auto& combine = h.find<wxButton>("combine_button");
    EXPECT_TRUE(lock.GetValue());
    EXPECT_TRUE(lock.IsEnabled());
    EXPECT_FALSE(combine.IsEnabled());
    EXPECT_FALSE(h.images->rows_enabled());
    // Locked rows stay legible: enabled (a disabled field draws grey text) but read-only.
    EXPECT_TRUE(h.find<wxTextCtrl>("image_path_1").IsEnabled());
    EXPECT_FALSE(h.find<wxTextCtrl>("image_path_1").IsEditable());
    EXPECT_FALSE(h.find<wxTextCtrl>("image_offset_1").IsEditable());
    EXPECT_FALSE(h.find<wxWindow>("image_sel_1").IsEnabled());
    EXPECT_FALSE(h.find<wxWindow>("image_browse_1").IsEnabled());
    EXPECT_TRUE(h.find<wxButton>("crc_button").IsEnabled()) << "the CRC box is not governed";

    // Only one answer is queued, so the next question finds the queue empty and gets OK.
    script.answers = {wxID_CANCEL};
    toggle(lock, false);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].message, "unlock UI?");
    EXPECT_EQ(script.boxes[0].caption, "confirm");
    EXPECT_FALSE(combine.IsEnabled()) << "cancel releases nothing";
    EXPECT_TRUE(lock.GetValue()) << "the box shows the settings locked after a cancelled question";

    toggle(lock, true);
    EXPECT_EQ(script.boxes.size(), 1u) << "locking asks nothing";
    // The count rises from one to two: releasing asks again even though the same question was
    // cancelled before.
    toggle(lock, false); // OK, no password configured
    EXPECT_FALSE(lock.GetValue()) << "released: unticked";
    EXPECT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.other_dialogs, 0) << "no password window without a password";
    EXPECT_TRUE(combine.IsEnabled());
    EXPECT_TRUE(h.images->rows_enabled());
    EXPECT_TRUE(h.find<wxTextCtrl>("image_path_1").IsEditable());
    EXPECT_TRUE(h.find<wxWindow>("image_sel_1").IsEnabled());
    EXPECT_TRUE(h.find<wxWindow>("image_browse_1").IsEnabled());
    // These controls stay disabled after the release too, so the lock is not what governs them.
    for (const char* stays : {"spi_speed", "spi_mode", "do_not_chg_bin", "default_button"})
        EXPECT_FALSE(h.find<wxWindow>(stays).IsEnabled()) << stays;

    // A first start shows and writes the defaults: images unchanged, 40MHz, DIO.
    EXPECT_TRUE(h.find<wxCheckBox>("do_not_chg_bin").GetValue());
    EXPECT_EQ(h.find<wxRadioBox>("spi_speed").GetSelection(), 0);
    EXPECT_EQ(h.find<wxRadioBox>("spi_mode").GetSelection(), 2);
    // No save was requested in this test; the defaults reach the file from the start of the page
    // alone.
    EXPECT_NE(
        conf("zan50m1", "multi_download.conf").find("[FLASH_CRYSTAL]\nspicfgdis = 1\nspispeed = 0\nspimode = 2\n"),
        std::string::npos);

    // Released, CombineBin with nothing selected builds an empty image.
    press(combine);
    EXPECT_TRUE(fs::exists("combine/target.bin"));
    EXPECT_EQ(fs::file_size("combine/target.bin"), 0u);
    EXPECT_EQ(read_text("combine/SUCCESS.txt"), "SUCCESS\n");
    // The recorded entry is the relative folder name, and it appears once for the one press.
    EXPECT_EQ(opened_, std::vector<std::string>{"combine"});

    // Locking again must take back everything the release gave, without a second confirmation.
    toggle(lock, true);
    EXPECT_FALSE(combine.IsEnabled());
    EXPECT_FALSE(h.images->rows_enabled());

    // The development page cannot lock.
    PanelHost dev(develop());
    EXPECT_FALSE(dev.find<wxCheckBox>("lock_button").GetValue());
    EXPECT_FALSE(dev.find<wxCheckBox>("lock_button").IsEnabled());
    EXPECT_TRUE(dev.find<wxButton>("combine_button").IsEnabled());
    EXPECT_TRUE(dev.images->rows_enabled());
}

TEST_F(Panels, PasswordWindowRefusesWrongAndEmptyEntriesAndReleasesOnTheRightOne) {
    const std::string secret = "Tulip 42 grey";
    // A model no other test uses, so its loggers are made here, at the most talkative level.
    write_text("configure/zan50r5/multi_download.conf", "[LOCK]\nlock_setting_password = " + secret + "\n");
    // The level has to be in the file before the page is built. Debug output makes the search for
    // the password in the log at the end meaningful.
    write_text("configure/zan50r5/utility.conf", "[LOG_LEVEL]\nmulti_log_level = DEBUG\n");
    std::vector<std::string> console;
    // The line is only a view, so it is copied into the list. The writer refers to a local and is
    // removed before that list is examined.
    config::set_console_writer([&](config::ConsoleStream, std::string_view line) { console.emplace_back(line); });
    ModalScript script;
    PanelHost h(factory("ZAN50R5"));
    // Read after the page is built, because building it replaces the plain password in the file
    // with an Argon2id digest.
    const std::string file = conf("zan50r5", "multi_download.conf");
    EXPECT_EQ(file.find("Tulip"), std::string::npos) << "the plain password is gone from the file";
    EXPECT_NE(file.find("lock_setting_password = $argon2id$"), std::string::npos) << file;

    auto& lock = h.find<wxCheckBox>("lock_button");
    auto& combine = h.find<wxButton>("combine_button");
    std::vector<std::string> seen_in_field;
    bool masked = false;
    // Runs inside the password window's own loop. A refused entry leaves the window modal and its
    // field text is recorded; the right one ends the loop, so nothing is recorded.
    auto enter = [&](wxDialog& d, const std::string& value) {
        auto& field = widget<wxTextCtrl>(&d, "password_field");
        masked = field.HasFlag(wxTE_PASSWORD);
        field.SetValue(wxString::FromUTF8(value));
        press(widget<wxButton>(&d, "password_confirm"));
        if (d.IsModal()) seen_in_field.push_back(text(field));
    };

    // Wrong, then empty, then closed by its frame: nothing is released.
    script.other_dialog = [&](wxDialog& d) {
        EXPECT_EQ(d.GetTitle(), "password");
        EXPECT_EQ(widget<wxStaticText>(&d, "password_label").GetLabel(), "Password to unlock the settings:");
        // Differs from the stored password only in the case of the first letter, so the comparison
        // must be exact.
        enter(d, "tulip 42 grey");
        enter(d, "");
        // Both entries are refused and keep the window open. Without this close its modal loop
        // would go on and the toggle below would never return.
        d.Close();
    };
    toggle(lock, false);
    EXPECT_EQ(script.other_dialogs, 1);
    // One confirmation, one refusal of the wrong entry and one of the empty entry. The password
    // window itself counts in other_dialogs, not here.
    ASSERT_EQ(script.boxes.size(), 3u);
    EXPECT_EQ(script.boxes[0].message, "unlock UI?");
    EXPECT_EQ(script.boxes[1].message, "wrong password");
    EXPECT_EQ(script.boxes[1].caption, "message");
    EXPECT_EQ(script.boxes[2].message, "Please enter the password.");
    EXPECT_TRUE(masked);
    EXPECT_EQ(seen_in_field, (std::vector<std::string>{"", ""})) << "a wrong entry does not stay in the field";
    EXPECT_FALSE(combine.IsEnabled());
    EXPECT_FALSE(h.images->rows_enabled());
    EXPECT_TRUE(lock.GetValue()) << "the box shows the settings locked after the window was closed";

    // "Cancel" in the password window: nothing released, the box ticked again.
    script.other_dialog = [&](wxDialog& d) {
        // The field is filled without confirming, so the release must hang on the confirm button
        // and not on the field's contents.
        widget<wxTextCtrl>(&d, "password_field").SetValue(wxString::FromUTF8(secret));
        press(widget<wxButton>(&d, "password_cancel"));
    };
    toggle(lock, false);
    EXPECT_EQ(script.other_dialogs, 2);
    // Three boxes from the first attempt plus one new confirmation; cancelling the window adds no
    // message.
    EXPECT_EQ(script.boxes.size(), 4u) << "only the confirmation";
    EXPECT_FALSE(combine.IsEnabled()) << "Cancel releases nothing, even with the right password typed";
    EXPECT_TRUE(lock.GetValue());

    // Unticking asks again; the right password releases.
    script.other_dialog = [&](wxDialog& d) { enter(d, secret); };
    toggle(lock, false);
    EXPECT_EQ(script.other_dialogs, 3);
    EXPECT_EQ(script.boxes.size(), 5u) << "only the confirmation";
    EXPECT_FALSE(lock.GetValue()) << "released: unticked";
    EXPECT_TRUE(combine.IsEnabled());
    EXPECT_TRUE(h.images->rows_enabled());
    for (const auto& box : script.boxes) EXPECT_EQ(box.message.find("Tulip"), std::string::npos);
    config::set_console_writer({});
    // Without this check the loop below would pass on an empty log and prove nothing.
    EXPECT_FALSE(console.empty()) << "the panels log at debug level in this run";
    for (const auto& line : console) EXPECT_EQ(line.find("Tulip"), std::string::npos) << line;
}

TEST_F(Panels, DamagedPasswordDigestKeepsTheLockClosedWithAClearMessage) {
    // The text begins like a digest, so it must not be taken for a plain password and hashed. The
    // rest cannot be parsed, and that must count as a failure, not as a missing password.
    write_text("configure/zan50m1/multi_download.conf", "[LOCK]\nlock_setting_password = $argon2id$v=19$broken\n");
    ModalScript script;
    PanelHost h(factory());
    script.other_dialog = [&](wxDialog& d) {
        widget<wxTextCtrl>(&d, "password_field").SetValue("anything");
        press(widget<wxButton>(&d, "password_confirm"));
        // The failed check leaves the window open, so the script closes it to let the toggle
        // return.
        d.Close();
    };
    toggle(h.find<wxCheckBox>("lock_button"), false);
    // The first box is the unlock question, the second reports the unreadable digest.
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_NE(script.boxes[1].message.find("stored password cannot be read"), std::string::npos);
    EXPECT_FALSE(h.find<wxButton>("combine_button").IsEnabled());
    EXPECT_TRUE(h.find<wxCheckBox>("lock_button").GetValue());
}

TEST_F(Panels, CombineBinAndCrcAgreeWithAnIndependentComputation) {
    const auto boot = bytes(0x1000, 0x5A);
    const auto app = bytes(0x2345, 0xC3);
    write_file("bin/boot.bin", boot);
    write_file("bin/app.bin", app);
    ModalScript script;
    PanelHost h(factory("ZAN7100"));
    toggle(h.find<wxCheckBox>("lock_button"), false); // no password: OK releases
    ASSERT_TRUE(h.find<wxButton>("combine_button").IsEnabled());
    // The rows are in the opposite order of their offsets. The sum and the combined image must
    // follow the offsets, with boot.bin before app.bin.
    row(h, 1, true, "bin/app.bin", "0x10000");
    row(h, 2, true, "bin/boot.bin", "0x1000");

    auto& crc_value = h.find<wxTextCtrl>("crc_value");
    EXPECT_EQ(text(crc_value), "NA");
    press(h.find<wxButton>("crc_button"));
    // The reference gets the raw files and offsets and uses none of the panel's results, so an
    // error in the panel cannot cancel itself out.
    EXPECT_EQ(text(crc_value), quorben::test::zlib_reference_crc({boot, app}, {0x1000, 0x10000}));
    EXPECT_EQ(crc_value.GetForegroundColour(), wxColour(0, 0, 255));

    // ZAN7100's boot loader stands at 0x0, so nothing is patched: the image is
    // 0xFF up to each offset, then the file.
    press(h.find<wxButton>("combine_button"));
    // The image has 0x1000 bytes of 0xFF, then boot.bin up to 0x2000, 0xFF up to 0x10000, and
    // app.bin. It ends at 0x12345, because nothing is padded after the last file.
    std::vector<std::uint8_t> expected(0x1000, 0xFF);
    expected.insert(expected.end(), boot.begin(), boot.end());
    expected.resize(0x10000, 0xFF);
    expected.insert(expected.end(), app.begin(), app.end());
    EXPECT_EQ(read_file("combine/target.bin"), expected);
    EXPECT_EQ(read_text("combine/SUCCESS.txt"), "SUCCESS\n");
    EXPECT_EQ(opened_, std::vector<std::string>{"combine"});
    EXPECT_TRUE(script.boxes.size() == 1u) << "only the unlock confirmation";

    // Overlapping images: the conflict report replaces SUCCESS.txt.
    row(h, 2, true, "bin/app.bin", "0x0");
    // app.bin at 0x0 reaches 0x2344 and so covers all of boot.bin, which lies from 0x1000 to
    // 0x1FFF. Row 1 is unticked below so that only this pair counts.
    row(h, 3, true, "bin/boot.bin", "0x1000");
    toggle(h.find<wxCheckBox>("image_sel_1"), false);
    press(h.find<wxButton>("combine_button"));
    EXPECT_FALSE(fs::exists("combine/SUCCESS.txt"));
    EXPECT_EQ(read_text("combine/WARNING.txt"), "bin/boot.bin has CONFLICTS with other firmware\n");

    // An image that vanished: red field, no combined image, no CRC value.
    const auto before = read_file("combine/target.bin");
    fs::remove("bin/boot.bin");
    press(h.find<wxButton>("combine_button"));
    press(h.find<wxButton>("crc_button"));
    // The row was not edited after the file vanished. It turns red because each press checks the
    // files again.
    EXPECT_EQ(path_colour(h, 3), kInvalidColour);
    EXPECT_EQ(read_file("combine/target.bin"), before);
    // The second opening belongs to the conflicting image, which was still built; the refused run
    // opened nothing.
    EXPECT_EQ(opened_.size(), 2u);
    // The value from the earlier sum must not stay, since it would no longer belong to the files
    // in the list.
    EXPECT_EQ(text(crc_value), "NA");
    EXPECT_EQ(crc_value.GetForegroundColour(), wxColour(255, 0, 0));
    EXPECT_NE(tip(crc_value).find("does not check out"), std::string::npos);

    // A combine folder that cannot be one: a message, nothing opened.
    write_file("bin/boot.bin", boot);
    fs::remove_all("combine");
    // A regular file under the folder's name keeps the directory from being created. The last
    // check shows that it is not deleted or overwritten to make room.
    write_text("combine", "a file in the folder's place");
    press(h.find<wxButton>("combine_button"));
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_NE(script.boxes[1].message.find("CombineBin failed"), std::string::npos);
    EXPECT_EQ(opened_.size(), 2u);
    EXPECT_EQ(read_text("combine"), "a file in the folder's place");
}

// With every row unticked the box showed 00000000 in blue, a value a station
// would compare; it is no value.
TEST_F(Panels, CrcOfNothingTickedIsARedNA) {
    // The file exists and its offset is valid, so the missing tick is the only reason for having
    // no value.
    write_file("bin/app.bin", bytes(0x100, 0x11));
    ModalScript script;
    PanelHost h(factory("ZAN7100"));
    toggle(h.find<wxCheckBox>("lock_button"), false);
    row(h, 1, false, "bin/app.bin", "0x10000");
    auto& crc_value = h.find<wxTextCtrl>("crc_value");
    press(h.find<wxButton>("crc_button"));
    EXPECT_EQ(text(crc_value), "NA");
    EXPECT_EQ(crc_value.GetForegroundColour(), wxColour(255, 0, 0));
    EXPECT_NE(tip(crc_value).find("nothing to sum"), std::string::npos) << tip(crc_value);
}

class TestApp final : public wxApp {
public:
    // Replaces the base version, which would parse the command line itself. No main loop is run
    // either: the tests create their windows and let events through with pump().
    bool OnInit() override { return true; }
};

// A download page whose MAC recording switch cannot be written (its settings
// file marked read-only) says which setting was lost, as its other settings do.
TEST_F(Panels, DownloadPageSaveLogsAMacRecordingSettingItCouldNotWrite) {
    std::vector<std::string> lines;
    // Installed before the page exists, so messages from building it and from saving it are both
    // caught. TearDown removes the writer.
    config::set_console_writer([&](config::ConsoleStream, std::string_view line) { lines.emplace_back(line); });
    const fs::path utility = "configure/zan7100/utility.conf";
    write_text(utility.string(), "[MAC_SAVE]\nmac_save_enable = 0\n");
    // Takes the write permission from everybody after the file has its contents, so the page can
    // read the setting but saving it fails.
    fs::permissions(utility, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "download page");
    auto* page = new workspace::gui::ZanDownloadPanel(frame, develop("ZAN7100"));
    frame->Show();
    pump();
    // Called directly in place of closing the page, so the save and its log line are complete
    // before the window is destroyed.
    page->OnSave();
    // Destroying a top-level window is deferred until events are processed, so the pump after it
    // is needed. The page is the frame's child and goes with it.
    frame->Destroy();
    pump();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the MAC recording setting (MAC_SAVE) could not be saved") != std::string::npos;
    })) << testing::PrintToString(lines);
    // The failed save must leave the old contents whole, not truncated.
    EXPECT_EQ(read_text(utility.string()), "[MAC_SAVE]\nmac_save_enable = 0\n");
}

} // namespace
} // namespace quorben::test

// Registers how to create the application object without defining main(). wxEntryStart() uses it,
// so wxTheApp is a TestApp in the main() below.
wxIMPLEMENT_APP_NO_MAIN(quorben::test::TestApp);

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Remembers whether there is a toolkit to shut down. It stays false for a listing or without a
    // display, and the tests then still run but skip.
    bool started = false;
    // ctest lists the tests without the run's leak suppressions: a listing
    // must not bring up the desktop libraries, whose own leaks would fail it.
    if (!GTEST_FLAG_GET(list_tests) && std::getenv("DISPLAY") != nullptr && wxEntryStart(argc, argv)) {
        // wxEntryStart() creates the application object but does not call OnInit, so that is done
        // by hand here.
        started = wxTheApp->CallOnInit();
        quorben::test::g_have_display = started;
    }
    // The result is kept and not returned at once, because the toolkit has to be shut down after
    // the last window is gone and before main() ends.
    const int rc = RUN_ALL_TESTS();
    if (started) {
        wxTheApp->OnExit();
        wxEntryCleanup();
    }
    return rc;
}
