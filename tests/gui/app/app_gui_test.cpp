// The real program under Xvfb: start-up, mode window, main window, update
// check, close sequence and a refused start.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mode_window_layout.h"
#include "gui_driver.h"
#include "link/chip_table.h"
#include "local_http_server.h"

namespace fs = std::filesystem;
using namespace quorben::test;
using L = quorben::app::ModeWindowLayout;

namespace {

// The window helpers take patterns, so both anchors are needed to match this title alone.
constexpr const char* kModeTitle = "^DOWNLOAD TOOL MODE$";
constexpr int kChoiceCentreX = L::kChoiceX + L::kChoiceWidth / 2;
// Row 0 is the chip, row 1 the work mode and row 2 the load mode. The position comes from the
// layout's own constants, so clicks follow the window when its layout changes.
constexpr int row_centre_y(int row) { return L::kFirstRowY + row * L::kRowStep + L::kRowHeight / 2; }

// Tab centres of the development notebook (SPIDownload, chipInfoDump, HSPIDownload), in window pixels.
constexpr int kTabY = 40;
// The index is the page number that the program logs as "page N shown", so the order here must
// stay that of the tabs.
constexpr int kTabX[] = {60, 180, 305};

// A download page's window: the page rule's size, grown where this system's
// fonts need more room for the page's controls. Other pages: the rule's size.
bool fits(const std::string& actual, const std::string& rule, bool download_page) {
    // Both texts must give two numbers. An empty or malformed size counts as not fitting, which
    // keeps wait_fitting_size polling.
    int aw = 0, ah = 0, rw = 0, rh = 0;
    if (std::sscanf(actual.c_str(), "%dx%d", &aw, &ah) != 2 || std::sscanf(rule.c_str(), "%dx%d", &rw, &rh) != 2)
        return false;
    // With the rule "440x735", a window of "452x735" fits as a download page but not as any other
    // page, where both numbers must be equal.
    return download_page ? aw >= rw && ah >= rh : aw == rw && ah == rh;
}

// Looks up to 50 times, 100 ms apart, because a window takes its new size some time after the page
// change. It returns the last size seen even if that never fitted, so callers pass the result
// through fits again.
std::string wait_fitting_size(unsigned long w, const std::string& rule, bool download_page) {
    std::string now = window_size(w);
    for (int i = 0; i < 50 && !fits(now, rule, download_page); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = window_size(w);
    }
    return now;
}

// The fixture holds no program: each test creates its own AppProcess, so settings files can be
// written into the working folder before start() is called.
class AppGui : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip in SetUp also keeps the test body from running, so no test has to ask again
        // whether a display is there.
        if (!gui_available(&why)) GTEST_SKIP() << why;
    }

    // Every file below the working folder, as paths relative to it.
    static std::vector<std::string> files_below(const fs::path& dir) {
        // Folders are left out. The program creates its empty chip folders at start-up, and a run
        // that saved nothing must still give an empty list.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
        return out;
    }

    // Call it before start(), with the folder of the chip that will be chosen: the tests wait for
    // log lines of the main window. The extra text lands behind the [LOG_LEVEL] section, so it has
    // to open a section of its own, as "[UPDATE]\nversion_url = ..." does.
    static void debug_log_for(AppProcess& app, const std::string& dir, const std::string& extra = "") {
        write_text(app.workdir() / "configure" / dir / "utility.conf",
                   "[LOG_LEVEL]\nutility_log_level = DEBUG\n" + extra);
    }

    // Picks the choices (wheel steps from entry 0) and presses "OK".
    static void choose(unsigned long mode, int chip_steps, int work_steps, int load_steps) {
        // The chip goes first because its choice can change or disable the load mode; a load mode
        // picked earlier might not survive it.
        if (chip_steps > 0) scroll_down(mode, kChoiceCentreX, row_centre_y(0), chip_steps);
        if (work_steps > 0) scroll_down(mode, kChoiceCentreX, row_centre_y(1), work_steps);
        if (load_steps > 0) scroll_down(mode, kChoiceCentreX, row_centre_y(2), load_steps);
        click(mode, L::kOkX + L::kOkWidth / 2, L::kOkY + L::kOkHeight / 2);
    }
};

} // namespace

TEST_F(AppGui, StartInEmptyFolderThenCloseWithoutOkSavesNothing) {
    AppProcess app;
    app.start();
    const auto mode = wait_window(app.pid(), kModeTitle);
    ASSERT_TRUE(mode) << app.log();
    for (const auto& chip : zantool::kChipTable)
        EXPECT_TRUE(fs::is_directory(app.workdir() / "configure" / chip.folder)) << chip.folder;
    // The mode window has one exact size. Only download pages may grow with the fonts.
    EXPECT_EQ(window_size(*mode), "235x220");

    request_close(*mode);
    const auto status = app.wait_exit();
    ASSERT_TRUE(status) << "still running after the mode window was closed";
    EXPECT_EQ(*status, 0) << app.log();
    // The message is evaluated only when the check fails, so the [0] is never applied to an empty
    // list.
    EXPECT_TRUE(files_below(app.workdir()).empty()) << files_below(app.workdir())[0];
}

TEST_F(AppGui, DefaultsOpenZan7100DevelopmentPagesAndCloseSaves) {
    AppProcess app;
    debug_log_for(app, "zan7100");
    app.start();
    const auto mode = wait_window(app.pid(), kModeTitle);
    ASSERT_TRUE(mode) << app.log();
    choose(*mode, 0, 0, 0);

    // Anchored at the end only: the chip's name stands in front of this text, and the mode
    // window's title does not end with it.
    const auto main = wait_window(app.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(main) << app.log();
    EXPECT_EQ(window_title(*main), "ZAN7100 QUORBEN V3.9.10");
    // This line carries what the mode window handed over, so it proves the defaults themselves and
    // not just that some main window opened.
    EXPECT_TRUE(app.wait_log("main window built: chip=ZAN7100 work_mode=develop load_mode=uart pages=3")) << app.log();
    EXPECT_FALSE(find_window(app.pid(), kModeTitle)) << "the mode window hides after OK";
    EXPECT_TRUE(fits(wait_fitting_size(*main, "440x735", true), "440x735", true)) << window_size(*main);

    // chipInfoDump: its own title and size; HSPIDownload keeps both; back to page 0.
    const struct {
        int tab;
        const char* title;
        const char* size;
    } pages[] = {{1, "CHIP DEBUG TOOL V3.9.10", "600x720"},
                 {2, "CHIP DEBUG TOOL V3.9.10", "600x720"},
                 {0, "ZAN7100 QUORBEN V3.9.10", "440x735"}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.tab);
        click(*main, kTabX[p.tab], kTabY);
        // Pages 1 and 2 share title and size, so only the log line can tell that the third tab was
        // really reached.
        EXPECT_TRUE(app.wait_log("page " + std::to_string(p.tab) + " shown")) << app.log();
        // Only page 0 is allowed to be larger than its rule; the other two must match 600x720
        // exactly.
        EXPECT_TRUE(fits(wait_fitting_size(*main, p.size, p.tab == 0), p.size, p.tab == 0)) << window_size(*main);
        EXPECT_EQ(window_title(*main), p.title);
    }

    request_close(*main);
    const auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    // Both download pages save at the close, including HSPIDownload. The search text joins header
    // and key, so multi_col has to be the first entry of its section.
    for (const char* file : {"spi_download.conf", "hspi_download.conf"})
        EXPECT_NE(read_text(app.workdir() / "configure/zan7100" / file).find("[MULTI_UI_CONFIG]\nmulti_col = 2\n"),
                  std::string::npos)
            << file;
}

TEST_F(AppGui, ChipChoiceDecidesTheLoadModeHandedOver) {
    struct Step {
        int row; // 0 chip, 1 work mode, 2 load mode
        // Counted from the entry the row shows at that moment: 2 and later 3 on the chip row end
        // at entry 5.
        int wheel_steps;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* dir;
        const char* built;
        const char* title;
        const char* size;
        const char* saved_file; // holds the page's column count after the close
    } cases[] = {
        {"ZAN50-R4, Factory, USB",
         {{0, 10}, {1, 1}, {2, 1}},
         "zan50r4",
         "chip=ZAN50R4 work_mode=factory load_mode=usb pages=1",
         "ZAN50R4 QUORBEN V3.9.10",
         "1230x720",
         "multi_download.conf"},
        // R1 may not use USB: choosing it after M1 with USB disables the load mode and hands over uart.
        {"ZAN50-M1, USB, then ZAN50-R1",
         {{0, 2}, {2, 1}, {0, 3}},
         "zan50r1",
         "chip=ZAN50R1 work_mode=develop load_mode=uart pages=2",
         "ZAN50R1 QUORBEN V3.9.10",
         "440x735",
         "spi_download.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own process, because the wheel steps count from entry 0 of a newly
        // opened mode window.
        AppProcess app;
        debug_log_for(app, c.dir);
        app.start();
        const auto mode = wait_window(app.pid(), kModeTitle);
        ASSERT_TRUE(mode) << app.log();
        // The order is part of the case: USB has to be picked while ZAN50-M1 is still the chip, so
        // that the later change to ZAN50-R1 has something to take back.
        for (const Step& s : c.steps) scroll_down(*mode, kChoiceCentreX, row_centre_y(s.row), s.wheel_steps);
        click(*mode, L::kOkX + L::kOkWidth / 2, L::kOkY + L::kOkHeight / 2);

        const auto main = wait_window(app.pid(), "QUORBEN V3.9.10$");
        ASSERT_TRUE(main) << app.log();
        EXPECT_EQ(window_title(*main), c.title);
        EXPECT_TRUE(app.wait_log(std::string("main window built: ") + c.built)) << app.log();
        EXPECT_TRUE(fits(wait_fitting_size(*main, c.size, true), c.size, true)) << window_size(*main);
        request_close(*main);
        const auto status = app.wait_exit();
        ASSERT_TRUE(status) << app.log();
        EXPECT_EQ(*status, 0) << app.log();
        EXPECT_NE(read_text(app.workdir() / "configure" / c.dir / c.saved_file).find("multi_col = 2\n"),
                  std::string::npos);
    }
}

TEST_F(AppGui, UpdateCheckShowsOneBoxPerAnswer) {
    // Answers in order: our version, another one, not found, and a server that never answers.
    LocalHttpServer server({{200, "V3.9.10", ""}, {200, "V3.9.11", ""}, {404, "", ""}, {0, "", ""}});
    // The server is created first because its address goes into the settings file, which must be
    // in place before the program starts.
    AppProcess app;
    debug_log_for(app, "zan7100", "[UPDATE]\nversion_url = " + server.url() + "\n");
    app.start();
    const auto mode = wait_window(app.pid(), kModeTitle);
    ASSERT_TRUE(mode) << app.log();
    choose(*mode, 0, 0, 0);
    const auto main = wait_window(app.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(main) << app.log();

    const struct {
        const char* verdict;
        const char* box_title; // the About box of a new version is titled after its blank name
    } answers[] = {{"latest version (status 200)", "^Tool update$"},
                   {"new version (status 200)", "^About"},
                   {"unknown error (status 404)", "^Tool update$"},
                   {"net error (status 0)", "^Tool update$"}};
    for (const auto& a : answers) {
        SCOPED_TRACE(a.verdict);
        click(*main, 20, 12);        // "Help"
        xdo("key Down Down Return"); // "Check for update"
        // The longer limit leaves room for the last answer, which comes only when the program
        // gives up waiting.
        const auto box = wait_window(app.pid(), a.box_title, 20s);
        ASSERT_TRUE(box) << app.log();
        // Three of the four answers share one box title, so the logged verdict is what tells them
        // apart.
        EXPECT_TRUE(app.wait_log(std::string("update check: ") + a.verdict)) << app.log();
        request_close(*box);
        // The old box must be gone before the next round; otherwise the wait for the same title
        // would find it again and pass without a new answer.
        ASSERT_TRUE(wait_window_gone(app.pid(), a.box_title)) << "the box did not close";
    }
    // One request for each click: the program neither asks at start-up nor repeats a failed check.
    EXPECT_EQ(server.requests(), 4);
    request_close(*main);
    // A time-out gives an empty optional, which differs from 0, so this one comparison catches
    // both a hanging program and a bad exit status.
    EXPECT_EQ(app.wait_exit(), std::optional<int>(0));
}

// The server takes the request and never answers: while the check waits out
// its time-out, the window still changes pages, so the page change is done
// before the check's answer arrives.
TEST_F(AppGui, WindowStaysResponsiveWhileTheUpdateCheckWaits) {
    LocalHttpServer silent({{0, "", ""}});
    AppProcess app;
    debug_log_for(app, "zan7100", "[UPDATE]\nversion_url = " + silent.url() + "\n");
    app.start();
    const auto mode = wait_window(app.pid(), kModeTitle);
    ASSERT_TRUE(mode) << app.log();
    choose(*mode, 0, 0, 0);
    const auto main = wait_window(app.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(main) << app.log();

    click(*main, 20, 12);        // "Help"
    xdo("key Down Down Return"); // "Check for update"
    // The page is clicked only once the check is known to be under way; a page change before that
    // would prove nothing about waiting.
    ASSERT_TRUE(app.wait_log("update check: asking")) << app.log();
    click(*main, kTabX[1], kTabY); // chipInfoDump
    ASSERT_TRUE(app.wait_log("page 1 shown")) << app.log();
    const auto box = wait_window(app.pid(), "^Tool update$", 30s);
    ASSERT_TRUE(box) << app.log();
    // Both positions are taken from this one copy of the log, so they can be compared as an order
    // of events.
    const std::string log = app.log();
    const auto answered = log.find("update check: net error");
    ASSERT_NE(answered, std::string::npos) << log;
    EXPECT_LT(log.find("page 1 shown"), answered) << "the page changed only after the check: " << log;
    EXPECT_EQ(silent.requests(), 1);
    request_close(*box);
    ASSERT_TRUE(wait_window_gone(app.pid(), "^Tool update$")) << "the box did not close";
    request_close(*main);
    EXPECT_EQ(app.wait_exit(), std::optional<int>(0));
}

TEST_F(AppGui, ConfigureAsAFileRefusesToStart) {
    AppProcess app;
    write_text(app.workdir() / "configure", "not a folder");
    app.start();
    const auto box = wait_window(app.pid(), "^QUORBEN$");
    ASSERT_TRUE(box) << app.log();
    EXPECT_NE(app.log().find("configure is a file, not a folder"), std::string::npos) << app.log();
    EXPECT_FALSE(find_window(app.pid(), kModeTitle));
    request_close(*box);
    const auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.log();
    EXPECT_NE(*status, 0);
    // The refused start must leave the folder as it was: no log, no settings, and the file in the
    // way keeps its content.
    EXPECT_EQ(files_below(app.workdir()), std::vector<std::string>{"configure"});
    EXPECT_EQ(read_text(app.workdir() / "configure"), "not a folder");
}

// Settings that will burn eFuses warn before the page can be used, and the
// title then names the secure tool.
TEST_F(AppGui, SecuritySettingsWarnAndTitleTheWindow) {
    AppProcess app;
    debug_log_for(app, "zan50r2");
    // The folder belongs to entry 3 of the chip list, chosen below. Settings of another chip would
    // not bring up this warning.
    write_text(app.workdir() / "configure/zan50r2/security.conf",
               "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[ZAN50R* EFUSE BIT CONFIG]\nDIS_USB_JTAG = True\n");
    app.start();
    const auto mode = wait_window(app.pid(), kModeTitle);
    ASSERT_TRUE(mode) << app.log();
    choose(*mode, 3, 0, 0); // ZAN50-R2, development
    const auto box = wait_window(app.pid(), "^ZAN50R SECURITY FEATURES ENABLE$", 30s);
    ASSERT_TRUE(box) << app.log();
    request_close(*box);
    ASSERT_TRUE(wait_window_gone(app.pid(), "^ZAN50R SECURITY FEATURES ENABLE$")) << "the box did not close";
    // The title no longer contains "QUORBEN V3.9.10", so the pattern of the other tests would wait
    // in vain here.
    const auto main = wait_window(app.pid(), "SECURE FLASH TOOL V3.9.10$", 30s);
    ASSERT_TRUE(main) << app.log();
    EXPECT_EQ(window_title(*main), "ZAN50R2 SECURE FLASH TOOL V3.9.10");
    request_close(*main);
    EXPECT_EQ(app.wait_exit(), std::optional<int>(0));
}
