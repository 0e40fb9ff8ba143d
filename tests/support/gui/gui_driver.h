// Drives the real quorben binary in a private working folder on the X display
// of the test run: xdotool for finding windows, clicks and keys, Xlib for the
// close request a window manager would send. Every wait has a deadline.
#pragma once

#include "temp_dir.h"
#include "test_files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorben::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool gui_available(std::string* why) {
    if (std::getenv("DISPLAY") == nullptr) {
        *why = "DISPLAY is not set (scripts/test.sh starts Xvfb)";
        return false;
    }
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
        *why = "xdotool is not installed";
        return false;
    }
    return true;
}

inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// One run of the program in a fresh folder; killed at the end if still alive.
class AppProcess {
public:
    AppProcess() : workdir_(root_ / "work") { std::filesystem::create_directories(workdir_); }
    // Runs in a folder the test prepared (settings, images) instead of a fresh one.
    explicit AppProcess(std::filesystem::path workdir) : workdir_(std::move(workdir)) {}
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    ~AppProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const std::filesystem::path& workdir() const { return workdir_; }

    void start() {
        const std::string err = (root_ / "stderr.txt").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(workdir_.c_str()) != 0) ::_exit(126);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            ::dup2(fd, 1);
            ::execl(QUORBEN_EXE, QUORBEN_EXE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    int pid() const { return pid_; }
    std::string log() const { return read_text(root_ / "stderr.txt"); }

    // Exit status, or nothing if the program is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 15s) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    TempDir root_;
    std::filesystem::path workdir_;
    int pid_ = -1;
    bool exited_ = false;
};

// A visible window of `pid` whose whole title matches `title_regex`.
inline std::optional<unsigned long> find_window(int pid, const std::string& title_regex) {
    const std::string out = run_capture("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                        " --name '" + title_regex + "' 2>/dev/null");
    if (out.empty()) return std::nullopt;
    return std::stoul(out);
}

inline std::optional<unsigned long> wait_window(int pid, const std::string& title_regex,
                                                std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (auto w = find_window(pid, title_regex)) {
            // A window just mapped may not take input yet.
            std::this_thread::sleep_for(300ms);
            return w;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

inline bool wait_window_gone(int pid, const std::string& title_regex, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!find_window(pid, title_regex)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

inline std::string window_title(unsigned long w) {
    std::string t = run_capture("xdotool getwindowname " + std::to_string(w));
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

// "WxH" of the window.
inline std::string window_size(unsigned long w) {
    const std::string out = run_capture("xdotool getwindowgeometry " + std::to_string(w));
    std::smatch m;
    static const std::regex geometry(R"(Geometry: (\d+x\d+))");
    return std::regex_search(out, m, geometry) ? m[1].str() : out;
}

inline std::string wait_window_size(unsigned long w, const std::string& expected,
                                    std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    std::string now = window_size(w);
    while (now != expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        now = window_size(w);
    }
    return now;
}

inline void xdo(const std::string& args) { (void)!std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

inline void click(unsigned long w, int x, int y) {
    xdo("mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.2 click 1 sleep 0.3");
}

// A wheel step down over a choice selects its next entry.
inline void scroll_down(unsigned long w, int x, int y, int steps) {
    std::string cmd =
        "mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2";
    for (int i = 0; i < steps; ++i) cmd += " click 5 sleep 0.1";
    xdo(cmd + " sleep 0.3");
}

// What a window manager sends when the operator closes a window.
inline void request_close(unsigned long w) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

} // namespace quorben::test
