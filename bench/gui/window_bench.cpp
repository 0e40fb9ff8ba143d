// How fast the window answers while its ports work. Runs the real program
// (quorben, or --app PATH) in a fresh folder on the factory page with paced
// virtual chips, presses START ALL and measures through the accessibility
// interface, as an operator's screen reader or test driver sees it:
//
//  - START ALL's stall: right after the press, the bench asks the window for
//    a tile's text back to back. The window answers only when its GUI thread
//    is free, so the longest wait for an answer is the longest time the GUI
//    thread was held (plus one call's own time, printed as "idle call").
//  - key to screen while the chips write: a key sent with XTest, until the
//    port box shows it (read every millisecond).
//
// Figures in milliseconds and in frames of 60 Hz (16.7 ms). Prints ratios;
// asserts no time. Exits 1 when the run fails (a port that does not finish, a
// key that never shows), 77 when there is no display or accessibility bus.
//
//   window_bench [--app PATH] [--ports N] [--size BYTES] [--keys N]
#include <atspi/atspi.h>

#include <chrono>
#include <string>

namespace {
std::string g_app = QUORBEN_GUI_EXE; // --app
const char* app_path() { return g_app.c_str(); }
} // namespace
// The program the drivers start (gui_driver.h).
#define QUORBEN_EXE app_path()

#include "download_driver.h"
#include "test_files.h"
#include "virtual_chip.h"
// Last: Xlib defines macros (None, Status) that clash with names above.
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorben::test;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kFrameMs = 1000.0 / 60.0;
constexpr int kSkip = 77;

struct Options {
    int ports = 20;
    std::size_t size = 768 * 1024; // 768 KiB of random bytes: some 8 s at 921600 baud
    int keys = 20;
};

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what) {
    if (!ok) throw Failed(what);
}

std::string mac_text(int n) { return fmt::format("02:51:0C:00:00:{:02X}", n); }
std::string mac_file(int n) { return fmt::format("02510C0000{:02X}.txt", n); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string ms_and_frames(double ms) { return fmt::format("{:.1f} ms ({:.2f} frames)", ms, ms / kFrameMs); }

// Keys through the XTest extension: the X server delivers them as from a keyboard.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {
        int event = 0, error = 0, major = 0, minor = 0;
        check(display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor),
              "no XTest extension on the display");
    }
    ~Keyboard() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    void type(char c) {
        const char name[2] = {c, '\0'};
        const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
        check(code != 0, fmt::format("no key for '{}'", c));
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

struct Figures {
    double idle_call_ms = 0;
    double press_ms = 0;
    double longest_wait_ms = 0;
    std::size_t probe_calls = 0;
    std::vector<double> key_ms;
    int keys_while_all_ran = 0;
};

Figures run(const Options& o) {
    TempDir work, chips_dir;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> image(o.size);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    write_file(work.path() / "bin" / "fw.bin", image);

    std::vector<std::unique_ptr<VirtualChip>> chips;
    const int columns = std::clamp((o.ports + 4) / 5, 1, 4);
    std::string conf = fmt::format("[DOWNLOAD PATH]\nfile_sel0 = True\nfile_path0 = {}\nfile_offset0 = 0x10000\n"
                                   "[MULTI_UI_CONFIG]\nmulti_col = {}\n[DOWNLOAD]\n",
                                   (work.path() / "bin" / "fw.bin").string(), columns);
    for (int n = 1; n <= o.ports; ++n) {
        chips.push_back(std::make_unique<VirtualChip>(
            "ZAN7100", ChipOptions{.pace = true, .state = chips_dir.path() / std::to_string(n), .mac = mac_text(n)}));
        conf += fmt::format("com_port{0} = {1}\nbaudrate{0} = 3\n", n, chips.back()->port());
    }
    write_text(work.path() / "configure/zan7100/multi_download.conf", conf);

    AppProcess q(work.path());
    q.start();
    const Accessible app = find_application(q.pid(), std::chrono::seconds(60));
    check(static_cast<bool>(app), "the program did not show up on the accessibility bus: " + q.log());
    const Accessible mode = wait_find(app.get(), role_name(ATSPI_ROLE_FRAME, "DOWNLOAD TOOL MODE"), 60s);
    check(static_cast<bool>(mode), "no mode window");
    std::vector<Accessible> choices;
    collect(
        mode.get(), [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_COMBO_BOX; }, choices);
    check(choices.size() == 3 && select_entry(choices[1].get(), 1), "the factory mode cannot be chosen");
    std::this_thread::sleep_for(300ms);
    const Accessible ok = find_one(mode.get(), ATSPI_ROLE_PUSH_BUTTON, "OK");
    check(ok && press(ok.get()), "no OK in the mode window");
    const Accessible main = wait_find(app.get(), role_name(ATSPI_ROLE_FRAME, "ZAN7100 QUORBEN V3.9.10"), 60s);
    check(static_cast<bool>(main), "no main window: " + q.log());
    const auto window = find_window(q.pid(), "QUORBEN V3.9.10$");
    check(window.has_value(), "no main window on the display");

    std::vector<Accessible> tiles;
    for (int n = 1; n <= o.ports; ++n) {
        tiles.push_back(find_showing(main.get(), described(fmt::format("state of port {}", n))));
        check(static_cast<bool>(tiles.back()), fmt::format("no tile of port {}", n));
    }
    const auto tile_has = [&](int n, const std::string& word) {
        return text_now(tiles[static_cast<std::size_t>(n - 1)].get()).value_or("").find(word) != std::string::npos;
    };
    const Accessible box_panel =
        wait_find(main.get(), role_name(ATSPI_ROLE_PANEL, fmt::format("DownloadPanel {}", o.ports)));
    std::vector<Accessible> editable;
    if (box_panel)
        collect(
            box_panel.get(),
            [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_EDITABLE); },
            editable);
    check(editable.size() == 1, "no port box on the last port");
    AtspiAccessible* box = editable[0].get();
    const Accessible all = wait_find(main.get(), [](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_PUSH_BUTTON && name_of(a).rfind("START", 0) == 0 &&
               name_of(a).find("ALL") != std::string::npos;
    });
    check(static_cast<bool>(all), "no START ALL");

    Figures f;
    AtspiAccessible* probe = tiles.front().get();
    {
        std::vector<double> idle;
        for (int i = 0; i < 200; ++i) {
            const auto t = Clock::now();
            check(text_now(probe).has_value(), "the idle window does not answer");
            idle.push_back(Ms(Clock::now() - t).count());
        }
        f.idle_call_ms = percentile(idle, 0.5);
    }

    // START ALL, then the window asked back to back for 2 s.
    const auto pressed = Clock::now();
    check(press(all.get()), "START ALL cannot be pressed");
    f.press_ms = Ms(Clock::now() - pressed).count();
    while (Clock::now() - pressed < 2s) {
        const auto t = Clock::now();
        check(text_now(probe).has_value(), "the window gave no answer during START ALL");
        f.longest_wait_ms = std::max(f.longest_wait_ms, Ms(Clock::now() - t).count());
        ++f.probe_calls;
    }

    // Every port writes (or, with a small image, is already through).
    for (int n = 1; n <= o.ports; ++n)
        check(
            wait_until([&] { return tile_has(n, "Download") || tile_has(n, "Verif") || tile_has(n, "FINISH"); }, 120s),
            fmt::format("port {} does not write", n));
    const auto ended = [&] {
        for (int n = 1; n <= o.ports; ++n)
            if (fs::exists(work.path() / "logs" / mac_file(n))) return true;
        return false;
    };

    // The last port's box, emptied and focused: its job keeps the port it started with.
    check(std::system(fmt::format("xdotool windowfocus --sync {} >/dev/null 2>&1", *window).c_str()) == 0,
          "the window cannot be focused");
    check(set_text(box, ""), "the port box cannot be emptied");
    check(wait_until([&] { return text_now(box) == std::string(); }, 30s), "the port box stays full");
    {
        AtspiComponent* comp = atspi_accessible_get_component_iface(box);
        check(comp != nullptr && atspi_component_grab_focus(comp, nullptr), "the port box takes no focus");
        g_object_unref(comp);
    }
    check(wait_until([&] { return has_state(box, ATSPI_STATE_FOCUSED); }, 30s), "the port box has no focus");

    Keyboard keyboard;
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::string expected;
    for (int k = 0; k < o.keys; ++k) {
        const char c = letters[static_cast<std::size_t>(k) % letters.size()];
        const bool all_running = !ended();
        expected += c;
        const auto sent = Clock::now();
        keyboard.type(c);
        check(wait_until([&] { return text_now(box) == expected; }, 30s, 1ms),
              fmt::format("key '{}' did not show: the box holds '{}'", c, text_now(box).value_or("<no answer>")));
        f.key_ms.push_back(Ms(Clock::now() - sent).count());
        f.keys_while_all_ran += all_running && !ended() ? 1 : 0;
        std::this_thread::sleep_for(50ms);
    }

    for (int n = 1; n <= o.ports; ++n)
        check(wait_until([&] { return tile_has(n, "FINISH"); }, 240s),
              fmt::format("port {} did not finish: {}", n,
                          text_now(tiles[static_cast<std::size_t>(n - 1)].get()).value_or("<no answer>")));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--app")
            g_app = value();
        else if (a == "--ports")
            o.ports = std::clamp(std::stoi(value()), 1, 20);
        else if (a == "--size")
            o.size = std::stoul(value());
        else if (a == "--keys")
            o.keys = std::max(1, std::stoi(value()));
        else {
            std::fprintf(stderr, "usage: window_bench [--app PATH] [--ports N] [--size BYTES] [--keys N]\n");
            return 2;
        }
    }
    std::string why;
    if (!gui_available(&why)) {
        std::printf("window_bench: skipped: %s\n", why.c_str());
        return kSkip;
    }
    static PrivateSessionBus bus;
    if (!bus.ok()) {
        std::printf("window_bench: skipped: no dbus-daemon for the accessibility bus\n");
        return kSkip;
    }
    atspi_init();
    // A window that is held answers late, not never: wait for it.
    atspi_set_timeout(60000, 60000);
    try {
        const Figures f = run(o);
        std::printf("window: %s, %d ports, %zu KiB each, paced chips at 921600 baud\n", g_app.c_str(), o.ports,
                    o.size / 1024);
        std::printf("  idle call (one accessibility answer):          %s\n", ms_and_frames(f.idle_call_ms).c_str());
        std::printf("  START ALL: longest wait for the window in 2 s:  %s  (%zu calls; press took %.1f ms)\n",
                    ms_and_frames(f.longest_wait_ms).c_str(), f.probe_calls, f.press_ms);
        std::printf("  key to screen while the chips write, %zu keys (%d while every job ran):\n", f.key_ms.size(),
                    f.keys_while_all_ran);
        std::printf("    median %s, 90th percentile %s, max %s\n", ms_and_frames(percentile(f.key_ms, 0.5)).c_str(),
                    ms_and_frames(percentile(f.key_ms, 0.9)).c_str(),
                    ms_and_frames(*std::max_element(f.key_ms.begin(), f.key_ms.end())).c_str());
        return 0;
    } catch (const Failed& e) {
        std::printf("window_bench: FAILED: %s\n", e.what());
        return 1;
    }
}
