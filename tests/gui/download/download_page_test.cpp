// The download pages of the real program in real windows under Xvfb, driven
// through the accessibility interface against virtual chips on
// pseudo-terminals: a development download, a failing chip's numbered box,
// a factory line with one failing port, stop during a write, the automatic
// mode and the window's responsiveness while twenty chips download.
#include <gtest/gtest.h>

#include "download_driver.h"
#include "virtual_chip.h"
// Last: Xlib defines macros (None, Status) that clash with names above.
#include "gui_driver.h"

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <random>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChip = "ZAN7100"; // first in the mode window's list
constexpr int kDevelop = 0;
constexpr int kFactory = 1;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

std::string mac_text(int n) { return fmt::format("02:51:0B:00:00:{:02X}", n); }
std::string mac_file(int n) { return fmt::format("02510B0000{:02X}.txt", n); }

struct Image {
    std::string name;
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
};

class DownloadPages : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "DISPLAY is not set (scripts/test.sh starts Xvfb)";
        // One bus for the whole test program: the accessibility library keeps
        // its first connection for the life of the process.
        static PrivateSessionBus bus;
        if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for the accessibility bus";
        atspi_init();
        fs::create_directories(work_.path() / "bin");
    }

    fs::path work() const { return work_.path(); }

    // A chip of its own state folder below the test's folder.
    std::unique_ptr<VirtualChip> chip(int n, std::vector<std::string> extra = {}, bool paced = false) {
        return std::make_unique<VirtualChip>(kChip, ChipOptions{.pace = paced,
                                                                .state = chips_.path() / std::to_string(n),
                                                                .mac = mac_text(n),
                                                                .extra = std::move(extra)});
    }
    fs::path flash_of(int n) const { return chips_.path() / std::to_string(n) / "flash.bin"; }

    // The images, written below bin/, and the page's settings file with the
    // image rows and the given extra lines.
    void configure(const std::string& file, const std::vector<Image>& images, const std::string& extra) {
        std::string text = "[DOWNLOAD PATH]\n";
        for (std::size_t i = 0; i < images.size(); ++i) {
            write_file(work() / "bin" / images[i].name, images[i].bytes);
            text += fmt::format("file_sel{0} = True\nfile_path{0} = {1}\nfile_offset{0} = {2:#x}\n", i,
                                (work() / "bin" / images[i].name).string(), images[i].offset);
        }
        fs::create_directories(work() / "configure/zan7100");
        write_text(work() / "configure/zan7100" / file, text + extra);
    }

    // Starts the program, picks the chip (entry of the mode window's list) and
    // the work mode, and presses OK.
    bool choose_mode(QuorbenProcess& q, int work_mode, int chip_entry = 0) {
        q.start();
        app_ = find_application(q.pid(), 60s);
        if (!app_) return false;
        Accessible mode = wait_find(app_.get(), role_name(ATSPI_ROLE_FRAME, "DOWNLOAD TOOL MODE"), 60s);
        if (!mode) return false;
        std::vector<Accessible> choices;
        collect(
            mode.get(), [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_COMBO_BOX; }, choices);
        if (choices.size() != 3) return false;
        if (chip_entry != 0 && !select_entry(choices[0].get(), chip_entry)) return false;
        std::this_thread::sleep_for(300ms);
        if (!select_entry(choices[1].get(), work_mode)) return false;
        std::this_thread::sleep_for(300ms);
        Accessible ok = find_one(mode.get(), ATSPI_ROLE_PUSH_BUTTON, "OK");
        return ok && press(ok.get());
    }
    // The same for the first chip of the list; the main window.
    Accessible open(QuorbenProcess& q, int work_mode) {
        if (!choose_mode(q, work_mode)) return nullptr;
        return wait_find(app_.get(), role_name(ATSPI_ROLE_FRAME, std::string(kChip) + " QUORBEN V3.9.10"), 60s);
    }

    static Accessible port_panel(AtspiAccessible* main, int num) {
        return wait_find(main, role_name(ATSPI_ROLE_PANEL, fmt::format("DownloadPanel {}", num)));
    }
    static bool press_in(AtspiAccessible* main, int num, const std::string& label) {
        const Accessible panel = port_panel(main, num);
        const Accessible b = panel ? find_one(panel.get(), ATSPI_ROLE_PUSH_BUTTON, label) : nullptr;
        return b && press(b.get());
    }
    // A port's read-only field by its description; found once, then read directly.
    std::string field(AtspiAccessible* main, const std::string& what, int num) {
        const std::string key = fmt::format("{} of port {}", what, num);
        auto it = fields_.find(key);
        if (it == fields_.end()) {
            Accessible f = find_showing(main, described(key));
            if (!f) return "<no field>";
            it = fields_.emplace(key, std::move(f)).first;
        }
        return text_of(it->second.get());
    }
    std::string tile(AtspiAccessible* main, int num) { return field(main, "state", num); }
    bool wait_tile(AtspiAccessible* main, int num, const std::string& word, std::chrono::milliseconds limit = 120s) {
        return wait_until([&] { return tile(main, num).find(word) != std::string::npos; }, limit);
    }
    static std::string note(AtspiAccessible* main, int num) {
        const Accessible panel = port_panel(main, num);
        std::vector<Accessible> labels;
        if (panel)
            collect(
                panel.get(), [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_LABEL; }, labels);
        std::string all;
        for (const auto& l : labels) all += name_of(l.get()) + "|";
        return all;
    }

    // The note line is wrapped to the panel: its words, one line.
    static std::string unwrapped(std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }

    static void expect_written(const fs::path& flash, const std::vector<Image>& images) {
        const std::vector<std::uint8_t> content = read_file(flash);
        for (const Image& im : images) {
            ASSERT_GE(content.size(), im.offset + im.bytes.size()) << im.name;
            EXPECT_TRUE(std::equal(im.bytes.begin(), im.bytes.end(), content.begin() + im.offset))
                << im.name << " is not byte-exact in " << flash;
        }
    }

    TempDir work_;
    TempDir chips_;
    Accessible app_;
    std::map<std::string, Accessible> fields_;
};

TEST_F(DownloadPages, DevelopmentDownloadToFinishThenAFailingChipShowsItsNumberedBox) {
    const auto good = chip(1);
    const auto bad = chip(2, {"--fault", "bad-md5"});
    const std::vector<Image> images{{"boot.bin", 0x10000, random_bytes(12 * 1024, 1)},
                                    {"app.bin", 0x40000, random_bytes(40 * 1024, 2)}};
    configure("spi_download.conf", images, "[DOWNLOAD]\ncom_port1 = " + good->port() + "\nbaudrate1 = 3\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log() << (app_ ? describe_tree(app_.get()) : "");

    EXPECT_NE(tile(main.get(), 1).find("IDLE"), std::string::npos) << tile(main.get(), 1);
    ASSERT_EQ(field(main.get(), "MAC", 1), "") << "looked up while empty: with a chip its tooltip gives the MAC";
    ASSERT_TRUE(press_in(main.get(), 1, "START")) << describe_tree(main.get());
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    EXPECT_NE(tile(main.get(), 1).find("完成"), std::string::npos);
    EXPECT_NE(field(main.get(), "MAC", 1).find("STA:  02510B000001"), std::string::npos) << field(main.get(), "MAC", 1);
    expect_written(flash_of(1), images);
    EXPECT_TRUE(wait_until([&] { return fs::exists(work() / "logs" / mac_file(1)); }, 10s));
    EXPECT_FALSE(read_text(work() / "logs" / mac_file(1)).empty());

    // The same page on a chip whose flash answers a wrong digest: the job's numbered box.
    const Accessible panel = port_panel(main.get(), 1);
    std::vector<Accessible> texts;
    collect(
        panel.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_EDITABLE); }, texts);
    ASSERT_EQ(texts.size(), 1u) << "the port box is the page's one editable field of the port";
    ASSERT_TRUE(set_text(texts[0].get(), bad->port()));
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    Accessible box = wait_find(
        app_.get(),
        [](AtspiAccessible* a) { return (role_of(a) == ATSPI_ROLE_ALERT || role_of(a) == ATSPI_ROLE_DIALOG); }, 120s);
    ASSERT_TRUE(box) << tile(main.get(), 1) << q.log();
    EXPECT_TRUE(find_window(q.pid(), "^" + bad->port() + "$")) << "the box's caption is the port";
    std::vector<Accessible> lines;
    collect(
        box.get(), [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_LABEL; }, lines);
    std::string shown;
    for (const auto& l : lines) shown += name_of(l.get());
    EXPECT_NE(shown.find("19-verify md5 check fail"), std::string::npos) << shown;
    // Beneath the box's own text, the cause, naming no working copy.
    EXPECT_GT(shown.size(), std::string("19-verify md5 check fail").size() + 2) << shown;
    EXPECT_EQ(shown.find("dl_temp"), std::string::npos) << shown;
    const Accessible ok = find_one(box.get(), ATSPI_ROLE_PUSH_BUTTON, "OK");
    ASSERT_TRUE(ok);
    press(ok.get());
    EXPECT_TRUE(wait_tile(main.get(), 1, "ERROR", 30s)) << tile(main.get(), 1);
    EXPECT_NE(tile(main.get(), 1).find("错误"), std::string::npos);
    // The note line: the numbered message and its cause, never the kind's raw message or a working copy.
    const std::string why = unwrapped(note(main.get(), 1));
    EXPECT_NE(why.find("19-verify md5 check fail: "), std::string::npos) << why;
    EXPECT_EQ(why.find("MD5 check error"), std::string::npos) << why;
    EXPECT_EQ(why.find("dl_temp"), std::string::npos) << why;
}

TEST_F(DownloadPages, StopDuringAWriteEndsTheJobAndTheNextStartFinishes) {
    // Paced at 115200 baud, 96 KiB of random bytes take several seconds on the wire.
    const auto c = chip(1, {}, true);
    const std::vector<Image> images{{"big.bin", 0x20000, random_bytes(96 * 1024, 3)}};
    configure("spi_download.conf", images, "[DOWNLOAD]\ncom_port1 = " + c->port() + "\nbaudrate1 = 0\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log();
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "Download", 60s)) << tile(main.get(), 1) << q.log();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(press_in(main.get(), 1, "STOP"));
    EXPECT_TRUE(wait_tile(main.get(), 1, "STOP", 2s)) << tile(main.get(), 1);
    EXPECT_NE(tile(main.get(), 1).find("停止"), std::string::npos);
    EXPECT_TRUE(field(main.get(), "MAC", 1).empty()) << "the stop empties the MAC box";
    // The worker ends at its next block and writes its job log.
    ASSERT_TRUE(wait_until([&] { return fs::exists(work() / "logs" / mac_file(1)); }, 10s)) << q.log();
    EXPECT_NE(read_text(work() / "logs" / mac_file(1)).find("ZAN_DL_STOP"), std::string::npos)
        << read_text(work() / "logs" / mac_file(1));
    const std::vector<std::uint8_t> cut = read_file(flash_of(1));
    EXPECT_FALSE(std::equal(images[0].bytes.begin(), images[0].bytes.end(), cut.begin() + images[0].offset))
        << "the write was cut off";

    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH", 180s)) << tile(main.get(), 1) << q.log();
    expect_written(flash_of(1), images);
}

// A port whose chip does not answer sits in SYNC: its note line counts the
// wait, so that it is told apart from a port that works; a write counts its time.
TEST_F(DownloadPages, WaitingForAChipAndWritingShowTheirClocks) {
    const auto silent = chip(1, {"--fault", "stall-after:1"});
    const auto paced = chip(2, {}, true);
    const std::vector<Image> images{{"big.bin", 0x20000, random_bytes(96 * 1024, 5)}};
    configure("spi_download.conf", images, "[DOWNLOAD]\ncom_port1 = " + silent->port() + "\nbaudrate1 = 0\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log();
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(
        wait_until([&] { return note(main.get(), 1).find("waiting for a chip: 0:") != std::string::npos; }, 60s))
        << note(main.get(), 1) << tile(main.get(), 1) << q.log();
    ASSERT_TRUE(wait_until(
        [&] {
            return note(main.get(), 1).find("waiting for a chip: 0:00") == std::string::npos &&
                   note(main.get(), 1).find("waiting for a chip: ") != std::string::npos;
        },
        60s))
        << "the clock goes on: " << note(main.get(), 1);
    EXPECT_NE(tile(main.get(), 1).find("SYNC"), std::string::npos) << tile(main.get(), 1);
    ASSERT_TRUE(press_in(main.get(), 1, "STOP"));
    ASSERT_TRUE(wait_until([&] { return note(main.get(), 1).find("waiting") == std::string::npos; }, 10s))
        << note(main.get(), 1);

    const Accessible panel = port_panel(main.get(), 1);
    std::vector<Accessible> texts;
    collect(
        panel.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_EDITABLE); }, texts);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_TRUE(set_text(texts[0].get(), paced->port()));
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_until([&] { return note(main.get(), 1).find("writing: 0:") != std::string::npos; }, 60s))
        << note(main.get(), 1) << tile(main.get(), 1) << q.log();
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH", 180s)) << tile(main.get(), 1) << q.log();
    EXPECT_TRUE(wait_until([&] { return note(main.get(), 1).find("writing") == std::string::npos; }, 10s))
        << "a passed job's note line holds no clock: " << note(main.get(), 1);
    expect_written(flash_of(2), images);
}

// With every image row unticked, START wrote nothing and still turned the
// tile FINISH and counted a PASS. Now the start is refused with its numbered
// message before the port is touched.
TEST_F(DownloadPages, StartWithNothingTickedIsRefusedAndCountsNoPass) {
    const auto c = chip(1);
    const std::vector<Image> images{{"fw.bin", 0x10000, random_bytes(8 * 1024, 11)}};
    configure("multi_download.conf", images,
              "[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\ncom_port1 = " + c->port() + "\nbaudrate1 = 3\n");
    // The same rows, unticked.
    const fs::path conf = work() / "configure/zan7100/multi_download.conf";
    std::string text = read_text(conf);
    for (std::size_t at = text.find("= True"); at != std::string::npos; at = text.find("= True"))
        text.replace(at, 6, "= False");
    write_text(conf, text);
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();

    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_until([&] { return note(main.get(), 1).find("9-no image selected") != std::string::npos; }, 20s))
        << note(main.get(), 1) << tile(main.get(), 1);
    EXPECT_NE(note(main.get(), 1).find("FactoryMultiDownload"), std::string::npos) << note(main.get(), 1);
    // Long enough for a job of nothing to have passed.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(tile(main.get(), 1).find("FINISH"), std::string::npos) << tile(main.get(), 1);
    EXPECT_NE(tile(main.get(), 1).find("STOP"), std::string::npos) << tile(main.get(), 1);
    EXPECT_EQ(field(main.get(), "PASS", 1), "0");
    EXPECT_FALSE(fs::exists(work() / "logs" / mac_file(1))) << "no job ran";
    EXPECT_FALSE(fs::exists(flash_of(1)) && read_file(flash_of(1))[0x10000] != 0xFF);
}

// SPIDownload and HSPIDownload of a ZAN7100 shared one working folder for
// their port 1: SPIDownload waiting in SYNC for its chip got HSPIDownload's
// image of the same file name once the chip came, and passed. Each page's
// chip now gets its own page's image.
TEST_F(DownloadPages, TwoPagesWithImagesOfOneNameEachWriteTheirOwn) {
    const auto first = chip(1);
    const auto second = chip(2);
    const std::vector<Image> spi{{"spi/app.bin", 0x10000, random_bytes(24 * 1024, 13)}};
    const std::vector<Image> hspi{{"hspi/app.bin", 0x10000, random_bytes(24 * 1024, 14)}};
    configure("spi_download.conf", spi, "[DOWNLOAD]\ncom_port1 = " + first->port() + "\nbaudrate1 = 3\n");
    configure("hspi_download.conf", hspi, "[DOWNLOAD]\ncom_port1 = " + second->port() + "\nbaudrate1 = 3\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log();
    const auto window = find_window(q.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(window);
    // Tab centres of the development notebook (SPIDownload, chipInfoDump, HSPIDownload), in window pixels.
    const auto show_page = [&](int x) {
        click(*window, x, 40);
        fields_.clear(); // each page has its own "state of port 1"
    };

    first->signal(SIGSTOP); // its chip is not there yet: the SPI job waits in SYNC
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "SYNC", 30s)) << tile(main.get(), 1) << q.log();
    show_page(305);
    ASSERT_TRUE(wait_until([&] { return tile(main.get(), 1).find("IDLE") != std::string::npos; }, 10s))
        << "HSPIDownload is not shown: " << tile(main.get(), 1);
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    expect_written(flash_of(2), hspi);

    first->signal(SIGCONT);
    show_page(60);
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    expect_written(flash_of(1), spi);
}

// Closing the window while a port runs cut the job off without a word and
// left no job log. Now it asks, naming the running port: No leaves the job
// to finish; Yes stops it, and the window goes once its log, with its STOP,
// is written.
TEST_F(DownloadPages, ClosingWhileAPortRunsAsksFirstAndLogsTheStoppedJob) {
    // Paced at 115200 baud, 96 KiB of random bytes take several seconds on the wire.
    const auto c = chip(1, {}, true);
    const std::vector<Image> images{{"big.bin", 0x20000, random_bytes(96 * 1024, 12)}};
    configure("spi_download.conf", images, "[DOWNLOAD]\ncom_port1 = " + c->port() + "\nbaudrate1 = 0\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log();
    const auto window = find_window(q.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(window);
    const auto question = [&]() -> Accessible {
        return wait_find(
            app_.get(),
            [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_ALERT || role_of(a) == ATSPI_ROLE_DIALOG; }, 20s);
    };
    const auto answer = [](AtspiAccessible* box, const std::string& label) {
        const Accessible b = wait_find(box, [label](AtspiAccessible* a) {
            const std::string n = name_of(a);
            return role_of(a) == ATSPI_ROLE_PUSH_BUTTON && (n == label || n == "_" + label);
        });
        return b && press(b.get());
    };
    const auto said = [](AtspiAccessible* box) {
        std::vector<Accessible> lines;
        collect(
            box, [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_LABEL; }, lines);
        std::string all;
        for (const auto& l : lines) all += name_of(l.get()) + "\n";
        return all;
    };

    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "Download", 60s)) << tile(main.get(), 1) << q.log();
    request_close(*window);
    Accessible box = question();
    ASSERT_TRUE(box) << "no question before cutting the job off; " << q.log();
    EXPECT_NE(said(box.get()).find("1 port is running"), std::string::npos) << said(box.get());
    EXPECT_NE(said(box.get()).find("SPIDownload port 1"), std::string::npos) << said(box.get());
    ASSERT_TRUE(answer(box.get(), "No")) << describe_tree(box.get());
    // Nothing happened: the job goes on to its end.
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH", 120s)) << tile(main.get(), 1) << q.log();
    EXPECT_FALSE(q.wait_exit(100ms).has_value());
    expect_written(flash_of(1), images);
    ASSERT_TRUE(wait_until([&] { return fs::exists(work() / "logs" / mac_file(1)); }, 10s));
    EXPECT_EQ(read_text(work() / "logs" / mac_file(1)).find("ZAN_DL_STOP"), std::string::npos);

    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "Download", 60s)) << tile(main.get(), 1) << q.log();
    request_close(*window);
    box = question();
    ASSERT_TRUE(box) << q.log();
    ASSERT_TRUE(answer(box.get(), "Yes")) << describe_tree(box.get());
    const auto status = q.wait_exit(60s);
    ASSERT_TRUE(status) << q.log();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(read_text(work() / "logs" / mac_file(1)).find("ZAN_DL_STOP"), std::string::npos)
        << "the stopped job's log, with its STOP: " << read_text(work() / "logs" / mac_file(1));
}

TEST_F(DownloadPages, FactoryLineStartsAllAndOneFailingPortHoldsUpNoOther) {
    constexpr int kPorts = 5;
    constexpr int kFailing = 3;
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::string ports = "[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\n";
    for (int n = 1; n <= kPorts; ++n) {
        // Port 3's chip goes silent in the middle of the write: its job waits for its time-outs.
        chips.push_back(n == kFailing ? chip(n, {"--fault", "stall-after:30000"}) : chip(n));
        ports += fmt::format("com_port{0} = {1}\nbaudrate{0} = 3\n", n, chips.back()->port());
    }
    ports += "[STATISTICS]\nPASS2 = 7\n";
    const std::vector<Image> images{{"fw.bin", 0x10000, random_bytes(64 * 1024, 4)}};
    configure("multi_download.conf", images, ports);
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    EXPECT_EQ(field(main.get(), "PASS", 2), "7") << "counters are read from the settings";

    const Accessible all = wait_find(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_PUSH_BUTTON && name_of(a).rfind("START", 0) == 0 &&
               name_of(a).find("ALL") != std::string::npos;
    });
    ASSERT_TRUE(all) << describe_tree(main.get());
    ASSERT_TRUE(press(all.get()));
    for (int n = 1; n <= kPorts; ++n) {
        if (n == kFailing) continue;
        ASSERT_TRUE(wait_tile(main.get(), n, "FINISH", 120s))
            << n << ": " << tile(main.get(), n) << note(main.get(), n) << q.log() << describe_tree(main.get());
    }
    EXPECT_EQ(tile(main.get(), kFailing).find("FINISH"), std::string::npos)
        << "the stalled port is still at work while the others are done";
    ASSERT_TRUE(wait_tile(main.get(), kFailing, "ERROR", 180s)) << tile(main.get(), kFailing) << q.log();
    EXPECT_TRUE(wait_until([&] { return field(main.get(), "FAIL", kFailing) == "1"; }, 10s));
    // Why, in words: the chip went silent somewhere in the write.
    const std::string why = unwrapped(note(main.get(), kFailing));
    EXPECT_NE(why.find("8-download data fail: the chip stopped answering at 0x"), std::string::npos) << why;
    EXPECT_EQ(why.find("Chip flash download error"), std::string::npos) << why;
    for (int n = 1; n <= kPorts; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(field(main.get(), "PASS", n), n == kFailing ? "0" : n == 2 ? "8" : "1");
        EXPECT_EQ(field(main.get(), "FAIL", n), n == kFailing ? "1" : "0");
        if (n != kFailing) expect_written(flash_of(n), images);
    }

    // Closing saves the counters.
    const auto window = find_window(q.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(window);
    request_close(*window);
    const auto status = q.wait_exit(20s);
    ASSERT_TRUE(status) << q.log();
    EXPECT_EQ(*status, 0);
    const std::string saved = read_text(work() / "configure/zan7100/multi_download.conf");
    EXPECT_NE(saved.find("pass2 = 8"), std::string::npos) << saved;
    EXPECT_NE(saved.find(fmt::format("fail{} = 1", kFailing)), std::string::npos) << saved;
}

// The factory page's line summary: totals from the saved counters and the
// jobs since, each port's cycle time, and a port whose last three jobs failed
// on three different chips flagged as a fixture fault until its counters are
// cleared.
TEST_F(DownloadPages, LineSummaryCountsTheLineAndFlagsAPortFailingOnThreeChips) {
    const auto good1 = chip(1);
    const auto good2 = chip(2);
    std::vector<std::unique_ptr<VirtualChip>> bad;
    for (int n = 31; n <= 33; ++n) bad.push_back(chip(n, {"--fault", "bad-md5"}));
    std::string ports = "[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\n";
    ports +=
        fmt::format("com_port1 = {}\nbaudrate1 = 3\ncom_port2 = {}\nbaudrate2 = 3\n", good1->port(), good2->port());
    ports += fmt::format("com_port3 = {}\nbaudrate3 = 3\n[STATISTICS]\nPASS1 = 5\n", bad[0]->port());
    configure("multi_download.conf", {{"fw.bin", 0x10000, random_bytes(8 * 1024, 11)}}, ports);
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    const auto label = [&](const std::string& part) { return showing_label(main.get(), part); };
    const auto wait_label = [&](const std::string& part) {
        return wait_until([&] { return !label(part).empty(); }, 30s);
    };
    ASSERT_TRUE(wait_label("PASS 5  FAIL 0")) << "the saved counters count" << describe_tree(main.get());

    for (int n : {1, 2}) {
        ASSERT_TRUE(press_in(main.get(), n, "START"));
        ASSERT_TRUE(wait_tile(main.get(), n, "FINISH")) << tile(main.get(), n) << note(main.get(), n) << q.log();
    }
    EXPECT_TRUE(wait_label("PASS 7  FAIL 0  yield 100.0%")) << label("PASS ");
    EXPECT_NE(label("chips/h over the last"), "");
    const std::string cycles = label("port  last  mean");
    EXPECT_NE(cycles.find("   1  0:0"), std::string::npos) << cycles;
    EXPECT_NE(cycles.find("   3     -     -"), std::string::npos) << cycles;

    // Port 3 fails on three chips in turn, each with its own MAC.
    const Accessible panel3 = port_panel(main.get(), 3);
    std::vector<Accessible> box;
    collect(
        panel3.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_EDITABLE); }, box);
    ASSERT_EQ(box.size(), 1u);
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(set_text(box[0].get(), bad[i]->port()));
        EXPECT_EQ(label("check its fixture"), "") << "not before the third chip";
        ASSERT_TRUE(press_in(main.get(), 3, "START"));
        ASSERT_TRUE(wait_until([&] { return field(main.get(), "FAIL", 3) == std::to_string(i + 1); }, 120s))
            << tile(main.get(), 3) << note(main.get(), 3) << q.log();
    }
    EXPECT_TRUE(wait_label("port 3: 3 chips failed in a row, check its fixture")) << describe_tree(main.get());
    EXPECT_NE(label("PASS 7  FAIL 3  yield 70.0%"), "") << label("PASS ");

    // Clearing port 3's counters clears its part of the summary.
    ASSERT_TRUE(press_in(main.get(), 3, "clear"));
    EXPECT_TRUE(wait_label("PASS 7  FAIL 0")) << label("PASS ");
    EXPECT_TRUE(wait_until([&] { return label("check its fixture").empty(); }, 10s));
}

// A database server of the test's own (tests/e2e/records/pg_server.sh), stopped at the end.
class LineDatabase {
public:
    LineDatabase() : info_(fs::temp_directory_path() / fmt::format("quorben-gui-pg-{}.info", ::getpid())) {
        ok_ = run("start") && std::getline(std::ifstream(info_) >> std::ws, conninfo_);
    }
    ~LineDatabase() { run("stop"); }
    LineDatabase(const LineDatabase&) = delete;
    LineDatabase& operator=(const LineDatabase&) = delete;
    bool ok() const { return ok_; }
    const std::string& conninfo() const { return conninfo_; }
    bool pause() const { return run("pause"); }

private:
    bool run(const std::string& what) const {
        const std::string watch = what == "start" ? " " + std::to_string(::getpid()) : "";
        return std::system(
                   fmt::format("bash '{}' {} '{}'{}", QUORBEN_PG_SCRIPT, what, info_.string(), watch).c_str()) == 0;
    }
    fs::path info_;
    std::string conninfo_;
    bool ok_ = false;
};

// With a line database set, the factory page's line summary shows the whole
// line beside the station, and says when records wait in the journal.
TEST_F(DownloadPages, LineSummaryShowsTheWholeLineAndTheRecordsWaiting) {
    const LineDatabase db;
    ASSERT_TRUE(db.ok());
    const auto c1 = chip(1);
    const auto c2 = chip(2);
    configure("multi_download.conf", {{"fw.bin", 0x10000, random_bytes(8 * 1024, 13)}},
              fmt::format("[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\ncom_port1 = {}\nbaudrate1 = 3\n"
                          "com_port2 = {}\nbaudrate2 = 3\n",
                          c1->port(), c2->port()));
    write_text(work() / "configure/zan7100/utility.conf",
               "[LINE_RECORD]\ndatabase = " + db.conninfo() + "\nstation = gui-station\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    const auto label = [&](const std::string& part) { return showing_label(main.get(), part); };
    ASSERT_TRUE(wait_until([&] { return !label("whole line: PASS 0  FAIL 0").empty(); }, 60s))
        << describe_tree(main.get()) << q.log();

    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    EXPECT_TRUE(wait_until([&] { return !label("whole line: PASS 1  FAIL 0  yield 100.0%").empty(); }, 60s))
        << label("whole line");
    EXPECT_NE(label("1 station"), "");

    ASSERT_TRUE(db.pause());
    ASSERT_TRUE(press_in(main.get(), 2, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 2, "FINISH")) << "it passes while its record waits" << q.log();
    EXPECT_TRUE(wait_until([&] { return !label("1 record waits in the journal for the line database").empty(); }, 60s))
        << label("whole line");
    EXPECT_TRUE(wait_until([&] { return !label("whole line: the line database does not answer").empty(); }, 60s))
        << label("whole line");
}

// ERASE and ERASE ALL ask first and name the ports; Cancel erases nothing.
TEST_F(DownloadPages, EraseAndEraseAllAskFirstNamingThePorts) {
    const auto c1 = chip(1);
    const auto c2 = chip(2);
    const std::vector<Image> images{{"fw.bin", 0x10000, random_bytes(8 * 1024, 12)}};
    configure("multi_download.conf", images,
              fmt::format("[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\ncom_port1 = {}\nbaudrate1 = 3\n"
                          "com_port2 = {}\nbaudrate2 = 3\n",
                          c1->port(), c2->port()));
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    EXPECT_FALSE(find_showing(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_LABEL && name_of(a).rfind("SECURITY ON", 0) == 0;
    })) << "no security banner without security";
    // The chip gets the images first, so that an erase shows in its flash.
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    expect_written(flash_of(1), images);

    const auto question = [&](const char* caption) {
        Accessible box = wait_find(
            app_.get(),
            [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_ALERT || role_of(a) == ATSPI_ROLE_DIALOG; }, 30s);
        std::string shown;
        if (box) {
            std::vector<Accessible> lines;
            collect(
                box.get(), [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_LABEL; }, lines);
            for (const auto& l : lines) shown += name_of(l.get()) + "\n";
        }
        EXPECT_TRUE(find_window(q.pid(), std::string("^") + caption + "$")) << caption;
        return std::make_pair(std::move(box), shown);
    };
    const auto answer = [](const Accessible& box, const char* label) {
        const Accessible b = box ? find_one(box.get(), ATSPI_ROLE_PUSH_BUTTON, label) : nullptr;
        return b && press(b.get());
    };

    ASSERT_TRUE(press_in(main.get(), 1, "ERASE"));
    auto [box, shown] = question("ERASE");
    ASSERT_TRUE(box) << q.log();
    EXPECT_NE(shown.find("Erase the whole flash of the chip on DownloadPanel 1 (" + c1->port() + ")?"),
              std::string::npos)
        << shown;
    ASSERT_TRUE(answer(box, "Cancel")) << describe_tree(box.get());
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(tile(main.get(), 1).find("FINISH"), std::string::npos) << "no job after Cancel: " << tile(main.get(), 1);
    expect_written(flash_of(1), images);

    ASSERT_TRUE(press_in(main.get(), 1, "ERASE"));
    std::tie(box, shown) = question("ERASE");
    ASSERT_TRUE(answer(box, "Erase")) << (box ? describe_tree(box.get()) : "");
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<std::uint8_t> f = read_file(flash_of(1));
            return f.size() > 0x12000 &&
                   std::all_of(f.begin() + 0x10000, f.begin() + 0x12000, [](std::uint8_t b) { return b == 0xFF; });
        },
        120s))
        << tile(main.get(), 1) << note(main.get(), 1) << q.log();

    ASSERT_TRUE(wait_until([&] { return tile(main.get(), 1).find("FINISH") != std::string::npos; }, 60s));
    const Accessible erase_all = wait_find(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_PUSH_BUTTON && name_of(a).rfind("ERASE", 0) == 0 &&
               name_of(a).find("ALL") != std::string::npos;
    });
    ASSERT_TRUE(erase_all);
    ASSERT_TRUE(press(erase_all.get()));
    std::tie(box, shown) = question("ERASE ALL");
    ASSERT_TRUE(box) << q.log();
    EXPECT_NE(shown.find("these 5 ports"), std::string::npos) << shown;
    EXPECT_NE(shown.find("DownloadPanel 1 (" + c1->port() + ")"), std::string::npos) << shown;
    EXPECT_NE(shown.find("DownloadPanel 2 (" + c2->port() + ")"), std::string::npos) << shown;
    EXPECT_NE(shown.find("DownloadPanel 5 (no port set)"), std::string::npos) << shown;
    ASSERT_TRUE(answer(box, "Cancel"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(tile(main.get(), 2).find("IDLE"), std::string::npos) << "port 2 did not start: " << tile(main.get(), 2);
}

// While flash encryption is on, the page says so for good: what burns, and
// whether the keys are kept.
TEST_F(DownloadPages, SecurityBannerStaysOnThePageWhileSecurityIsOn) {
    fs::create_directories(work() / "configure/zan50r2");
    write_text(work() / "configure/zan50r2/security.conf",
               "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[FLASH ENCRYPTION KEYS LOCAL SAVE]\n"
               "keys_save_enable = False\n");
    QuorbenProcess q(work());
    ASSERT_TRUE(choose_mode(q, kDevelop, 3)) << q.log(); // ZAN50-R2
    // The warning at start, closed once; the banner stays.
    const auto warning = wait_window(q.pid(), "^ZAN50R SECURITY FEATURES ENABLE$", 60s);
    ASSERT_TRUE(warning) << q.log();
    request_close(*warning);
    ASSERT_TRUE(wait_window_gone(q.pid(), "^ZAN50R SECURITY FEATURES ENABLE$"));
    const Accessible main = wait_find(
        app_.get(),
        [](AtspiAccessible* a) {
            return role_of(a) == ATSPI_ROLE_FRAME && name_of(a).find(" V3.9.10") != std::string::npos;
        },
        60s);
    ASSERT_TRUE(main) << describe_tree(app_.get());
    const Accessible banner = wait_find(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_LABEL && name_of(a).rfind("SECURITY ON", 0) == 0;
    });
    ASSERT_TRUE(banner) << describe_tree(main.get());
    std::string text = name_of(banner.get());
    std::replace(text.begin(), text.end(), '\n', ' '); // wrapped to the page's width
    EXPECT_NE(text.find("flash encryption"), std::string::npos) << text;
    EXPECT_NE(text.find("burnt for good"), std::string::npos) << text;
    EXPECT_NE(text.find("Keys are NOT saved (keys_save_enable off)"), std::string::npos) << text;
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(find_showing(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_LABEL && name_of(a).rfind("SECURITY ON", 0) == 0;
    })) << "the banner is permanent";
    if (const char* shots = std::getenv("QUORBEN_BANNER_SHOT")) {
        const auto w = find_window(q.pid(), " V3.9.10$");
        if (w) (void)!std::system(fmt::format("import -window {} '{}'", *w, shots).c_str());
    }
}

// The locked factory page stays readable: image rows legible (enabled,
// read-only), the end of a long port name in view with the whole name in the
// tooltip, the station MAC's tooltip, and Tab passing tiles and MAC boxes by.
TEST_F(DownloadPages, LockedFactoryPageStaysReadableAndTabSkipsTheReadOnlyBoxes) {
    const auto c = chip(1);
    const fs::path station = work() / "stations" / "line-a-long-folder-name" / "station-01";
    fs::create_directories(station.parent_path());
    fs::create_symlink(c->port(), station);
    const std::vector<Image> images{{"fw.bin", 0x10000, random_bytes(8 * 1024, 13)}};
    configure(
        "multi_download.conf", images,
        fmt::format("[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\ncom_port1 = {}\nbaudrate1 = 3\n", station.string()));
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();

    const std::string image = (work() / "bin" / "fw.bin").string();
    const Accessible path =
        wait_find(main.get(), [&](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && text_of(a) == image; });
    ASSERT_TRUE(path) << describe_tree(main.get());
    EXPECT_TRUE(has_state(path.get(), ATSPI_STATE_SENSITIVE)) << "a locked row is not drawn insensitive (grey)";
    EXPECT_FALSE(has_state(path.get(), ATSPI_STATE_EDITABLE)) << "but cannot be changed";

    const Accessible panel = port_panel(main.get(), 1);
    std::vector<Accessible> box;
    collect(
        panel.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_EDITABLE); }, box);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(description_of(box[0].get()), "serial port of port 1: " + station.string());
    {
        AtspiText* t = atspi_accessible_get_text_iface(box[0].get());
        ASSERT_TRUE(t);
        const int caret = atspi_text_get_caret_offset(t, nullptr);
        const int length = atspi_text_get_character_count(t, nullptr);
        g_object_unref(t);
        EXPECT_EQ(caret, length) << "the box shows the end of the name";
    }

    ASSERT_EQ(field(main.get(), "MAC", 1), "");
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    const Accessible mac = find_showing(main.get(), [](AtspiAccessible* a) {
        return description_of(a).rfind("station MAC 02510B000001 (job log logs/02510B000001.txt)", 0) == 0;
    });
    EXPECT_TRUE(mac) << describe_tree(panel.get());

    // Tab from port 1's START through the page: never onto a tile or a MAC box.
    const auto window = find_window(q.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(window);
    xdo("windowfocus --sync " + std::to_string(*window));
    const Accessible start = find_one(panel.get(), ATSPI_ROLE_PUSH_BUTTON, "START");
    ASSERT_TRUE(start);
    {
        AtspiComponent* comp = atspi_accessible_get_component_iface(start.get());
        ASSERT_TRUE(comp);
        atspi_component_grab_focus(comp, nullptr);
        g_object_unref(comp);
    }
    int seen = 0;
    for (int i = 0; i < 40; ++i) {
        xdo("key --clearmodifiers Tab");
        std::this_thread::sleep_for(120ms);
        std::vector<Accessible> focused;
        collect(
            main.get(), [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED); }, focused);
        for (const auto& f : focused) {
            ++seen;
            const std::string d = description_of(f.get());
            EXPECT_EQ(d.rfind("state of port", 0), std::string::npos) << "Tab stopped on " << d;
            EXPECT_EQ(d.find("MAC"), std::string::npos) << "Tab stopped on " << d;
        }
    }
    EXPECT_GT(seen, 10) << "Tab moved the focus";
}

TEST_F(DownloadPages, AutomaticModeStartsTheNextChipWhenItIsAttached) {
    const fs::path control = chips_.path() / "control.sock";
    const auto c = chip(1, {"--control", control.string()});
    const std::vector<Image> images{{"fw.bin", 0x10000, random_bytes(16 * 1024, 5)}};
    configure("multi_download.conf", images,
              "[MULTI_UI_CONFIG]\nmulti_col = 1\n[DOWNLOAD]\ncom_port1 = " + c->port() +
                  "\nbaudrate1 = 3\nautostart1 = 1\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    ASSERT_EQ(field(main.get(), "MAC", 1), "") << "looked up while empty: with a chip its tooltip gives the MAC";
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1) << q.log();
    expect_written(flash_of(1), images);

    // The written chip is taken away, then the next one attached: it gets the images by itself.
    EXPECT_EQ(control_command(control.string(), "remove").rfind("error", 0), std::string::npos);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(control_command(control.string(), "attach").rfind("error", 0), std::string::npos);
    // The new chip's MAC, then its fresh flash written; it now waits to be taken away.
    ASSERT_TRUE(
        wait_until([&] { return field(main.get(), "MAC", 1).find("STA:  02510B000002") != std::string::npos; }, 120s))
        << tile(main.get(), 1) << note(main.get(), 1) << q.log();
    ASSERT_TRUE(wait_tile(main.get(), 1, "FINISH")) << tile(main.get(), 1);
    expect_written(flash_of(1), images);
    EXPECT_TRUE(fs::exists(work() / "logs" / mac_file(1))) << "the first chip's job ended when it was taken away";
    EXPECT_GE(std::atoi(field(main.get(), "PASS", 1).c_str()), 1) << "the first chip counts as a pass";
}

// A helper call of the test that failed; says which and why.
std::string atspi_failure(const char* what, GError* error) {
    std::string out = std::string(what) + " failed" + (error != nullptr ? std::string(": ") + error->message : "");
    if (error != nullptr) g_error_free(error);
    return out;
}

// xdotool with its exit status checked.
::testing::AssertionResult xdotool(const std::string& args) {
    const int rc = std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xdotool " << args << " ended with status " << rc;
}

// The window never waits on a port or a job: while twenty chips download,
// every key typed into a field shows in it, and every port's tile reaches its
// end. Judged by what the window shows, with generous time-outs; how fast it
// answers is measured by bench/gui (window_bench), never here.
TEST_F(DownloadPages, WindowServesInputAndTimersWhileTwentyChipsDownload) {
    constexpr int kPorts = 20;
    const std::string keys = "quorbenkeys";
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::string ports = "[MULTI_UI_CONFIG]\nmulti_col = 4\n[DOWNLOAD]\n";
    // Paced chips: each job lasts its wire time (768 KiB of random bytes at
    // 921600 baud, some 8 s) however fast the machine is, so the keys are typed
    // while every job still runs.
    for (int n = 1; n <= kPorts; ++n) {
        chips.push_back(chip(n, {}, true));
        ports += fmt::format("com_port{0} = {1}\nbaudrate{0} = 3\n", n, chips.back()->port());
    }
    const std::vector<Image> images{{"fw.bin", 0x10000, random_bytes(768 * 1024, 6)}};
    configure("multi_download.conf", images, ports);
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    const auto window = find_window(q.pid(), "QUORBEN V3.9.10$");
    ASSERT_TRUE(window);
    ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(*window)));
    const Accessible panel = port_panel(main.get(), kPorts);
    ASSERT_TRUE(panel);
    std::vector<Accessible> editable;
    collect(
        panel.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_EDITABLE); },
        editable);
    ASSERT_EQ(editable.size(), 1u);
    AtspiAccessible* typed = editable[0].get();

    const Accessible all = wait_find(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_PUSH_BUTTON && name_of(a).rfind("START", 0) == 0 &&
               name_of(a).find("ALL") != std::string::npos;
    });
    ASSERT_TRUE(all);
    // Every tile is looked up before the run: a first lookup walks the whole tree.
    for (int n = 1; n <= kPorts; ++n) ASSERT_NE(tile(main.get(), n), "<no field>") << n;
    ASSERT_TRUE(press(all.get()));

    // Every port writes; its job holds the port it started with, so port 20's
    // box is free for typing from now on.
    const auto ended = [&] {
        int n = 0;
        for (int p = 1; p <= kPorts; ++p) n += fs::exists(work() / "logs" / mac_file(p)) ? 1 : 0;
        return n;
    };
    for (int n = 1; n <= kPorts; ++n)
        ASSERT_TRUE(wait_tile(main.get(), n, "Download", 120s)) << n << ": " << tile(main.get(), n) << q.log();
    ASSERT_EQ(ended(), 0) << "a job ended before the keys were typed: the run is too short for the test";

    {
        AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(typed);
        ASSERT_NE(edit, nullptr);
        GError* error = nullptr;
        const bool cleared = atspi_editable_text_set_text_contents(edit, "", &error);
        g_object_unref(edit);
        ASSERT_TRUE(cleared && error == nullptr) << atspi_failure("emptying port 20's box", error);
    }
    ASSERT_TRUE(wait_until([&] { return text_now(typed) == std::string(); }, 30s)) << text_now(typed).value_or("?");
    {
        AtspiComponent* comp = atspi_accessible_get_component_iface(typed);
        ASSERT_NE(comp, nullptr);
        GError* error = nullptr;
        const bool focused = atspi_component_grab_focus(comp, &error);
        g_object_unref(comp);
        ASSERT_TRUE(focused && error == nullptr) << atspi_failure("focusing port 20's box", error);
    }
    ASSERT_TRUE(wait_until([&] { return has_state(typed, ATSPI_STATE_FOCUSED); }, 30s)) << "port 20's box has no focus";

    // One key at a time, each after the last one showed: the box holds exactly
    // the keys typed so far, so a lost, doubled or late key is caught by its content.
    std::string expected;
    for (const char key : keys) {
        ASSERT_TRUE(xdotool(fmt::format("key --clearmodifiers {}", key)));
        expected += key;
        ASSERT_TRUE(wait_until([&] { return text_now(typed) == expected; }, 30s, 5ms))
            << "after '" << expected << "' the box holds '" << text_now(typed).value_or("<no answer>") << "'";
    }
    EXPECT_EQ(ended(), 0) << "every key showed while all twenty jobs ran";

    for (int n = 1; n <= kPorts; ++n)
        ASSERT_TRUE(wait_tile(main.get(), n, "FINISH", 240s))
            << n << ": " << tile(main.get(), n) << note(main.get(), n) << q.log();
    for (int n = 1; n <= kPorts; ++n) {
        SCOPED_TRACE(n);
        expect_written(flash_of(n), images);
        EXPECT_TRUE(wait_until([&] { return fs::exists(work() / "logs" / mac_file(n)); }, 30s));
        EXPECT_EQ(field(main.get(), "PASS", n), "1");
    }
    EXPECT_EQ(text_now(typed), expected) << "the typed text stays";
}

// Pictures for the README, taken by scripts/screenshots.sh (QUORBEN_SHOTS names
// the folder); not part of the test run.
class Screenshots : public DownloadPages {
protected:
    void SetUp() override {
        if (std::getenv("QUORBEN_SHOTS") == nullptr) GTEST_SKIP() << "QUORBEN_SHOTS is not set";
        DownloadPages::SetUp();
    }
    static void shoot(int pid, const std::string& title, const std::string& file) {
        const auto w = find_window(pid, title);
        ASSERT_TRUE(w) << title;
        const fs::path out = fs::path(std::getenv("QUORBEN_SHOTS")) / file;
        // The pointer off the window, so that no tooltip stands in the picture.
        std::system("xdotool mousemove 1590 1190");
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(std::system(fmt::format("import -window {} '{}'", *w, out.string()).c_str()), 0) << out;
    }
};

TEST_F(Screenshots, DISABLED_DevelopmentDownloadInProgress) {
    const auto c = chip(1, {}, true);
    const std::vector<Image> images{{"boot.bin", 0x10000, random_bytes(16 * 1024, 7)},
                                    {"app.bin", 0x40000, random_bytes(160 * 1024, 8)}};
    configure("spi_download.conf", images, "[DOWNLOAD]\ncom_port1 = " + c->port() + "\nbaudrate1 = 0\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log();
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(wait_tile(main.get(), 1, "Download", 60s));
    std::this_thread::sleep_for(3s);
    shoot(q.pid(), "QUORBEN V3.9.10$", "development-download.png");
}

TEST_F(Screenshots, DISABLED_FactoryLineOfTenWithOneFailure) {
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::string ports = "[MULTI_UI_CONFIG]\nmulti_col = 2\n[DOWNLOAD]\n";
    for (int n = 1; n <= 10; ++n) {
        chips.push_back(n == 7 ? chip(n, {"--fault", "stall-after:600"}, true) : chip(n, {}, true));
        ports += fmt::format("com_port{0} = {1}\nbaudrate{0} = 0\n", n, chips.back()->port());
    }
    ports += "[STATISTICS]\nPASS1 = 41\nFAIL1 = 1\nPASS2 = 40\nPASS3 = 42\nFAIL3 = 2\n";
    configure("multi_download.conf", {{"fw.bin", 0x10000, random_bytes(320 * 1024, 9)}}, ports);
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    const Accessible all = wait_find(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_PUSH_BUTTON && name_of(a).rfind("START", 0) == 0 &&
               name_of(a).find("ALL") != std::string::npos;
    });
    ASSERT_TRUE(all);
    press(all.get());
    ASSERT_TRUE(wait_tile(main.get(), 7, "ERROR", 120s));
    // The line summary with every port's cycle time.
    for (int n = 1; n <= 10; ++n) {
        if (n != 7) {
            ASSERT_TRUE(wait_tile(main.get(), n, "FINISH", 120s)) << n;
        }
    }
    std::this_thread::sleep_for(1500ms);
    shoot(q.pid(), "QUORBEN V3.9.10$", "factory-line.png");
}

TEST_F(Screenshots, DISABLED_SecurityWarning) {
    fs::create_directories(work() / "configure/zan50r2");
    write_text(work() / "configure/zan50r2/security.conf",
               "[FLASH ENCRYPTION]\nflash_encryption_en = True\n[FLASH ENCRYPTION KEYS LOCAL SAVE]\n"
               "keys_save_enable = True\n[ZAN50R* EFUSE BIT CONFIG]\nDIS_USB_JTAG = True\n"
               "DIS_DOWNLOAD_MANUAL_ENCRYPT = True\n");
    QuorbenProcess q(work());
    ASSERT_TRUE(choose_mode(q, kDevelop, 3)) << q.log(); // ZAN50-R2
    ASSERT_TRUE(wait_until([&] { return find_window(q.pid(), "^ZAN50R SECURITY FEATURES ENABLE$").has_value(); }, 30s));
    std::this_thread::sleep_for(1s);
    shoot(q.pid(), "^ZAN50R SECURITY FEATURES ENABLE$", "security-warning.png");
}

// A retry on a chip that never answers: the note line counts the wait.
TEST_F(Screenshots, DISABLED_WaitingForAChip) {
    const auto silent = chip(1, {"--fault", "stall-after:1"});
    configure("spi_download.conf", {{"app.bin", 0x10000, random_bytes(16 * 1024, 11)}},
              "[DOWNLOAD]\ncom_port1 = " + silent->port() + "\nbaudrate1 = 0\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kDevelop);
    ASSERT_TRUE(main) << q.log();
    ASSERT_TRUE(press_in(main.get(), 1, "START"));
    ASSERT_TRUE(
        wait_until([&] { return note(main.get(), 1).find("waiting for a chip: 0:05") != std::string::npos; }, 60s))
        << note(main.get(), 1) << q.log();
    shoot(q.pid(), "QUORBEN V3.9.10$", "waiting-for-a-chip.png");
    ASSERT_TRUE(press_in(main.get(), 1, "STOP"));
}

TEST_F(Screenshots, DISABLED_LockAndFlashSettings) {
    configure("multi_download.conf", {{"fw.bin", 0x10000, random_bytes(4096, 10)}},
              "[MULTI_UI_CONFIG]\nmulti_col = 1\n");
    QuorbenProcess q(work());
    const Accessible main = open(q, kFactory);
    ASSERT_TRUE(main) << q.log();
    std::this_thread::sleep_for(1s);
    shoot(q.pid(), "QUORBEN V3.9.10$", "flash-settings.png");
    const Accessible lock = wait_find(main.get(), role_name(ATSPI_ROLE_CHECK_BOX, "LockSettings"));
    ASSERT_TRUE(lock) << describe_tree(main.get());
    press(lock.get());
    std::this_thread::sleep_for(2s);
    // The release asks first: its box, or the password window.
    const auto w = find_window(q.pid(), ".+");
    ASSERT_TRUE(w);
    const std::string windows =
        run_capture(fmt::format("xdotool search --all --onlyvisible --pid {} --name '.*'", q.pid()));
    std::istringstream list(windows);
    std::string id;
    while (std::getline(list, id)) {
        // The question box or the password window, not a tooltip.
        const std::string title = window_title(std::stoul(id));
        if (title == "confirm" || title == "password") {
            const fs::path out = fs::path(std::getenv("QUORBEN_SHOTS")) / "lock.png";
            ASSERT_EQ(std::system(fmt::format("import -window {} '{}'", id, out.string()).c_str()), 0);
            return;
        }
    }
    FAIL() << "no lock window: " << windows;
}

} // namespace
} // namespace quorben::test
