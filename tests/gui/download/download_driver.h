// The real quorben program in a private working folder, reached through the
// accessibility interface: the mode window's choices, the download page's
// ports by their box titles ("DownloadPanel n"), buttons by label and the
// read-only fields by their descriptions. Every wait has a deadline.
#pragma once

#include "atspi_driver.h"
#include "temp_dir.h"
#include "test_files.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorben::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns one child process. Copying is deleted because two owners would both kill and reap the same
// pid.
class QuorbenProcess {
public:
    explicit QuorbenProcess(const std::filesystem::path& workdir) : workdir_(workdir) {}
    QuorbenProcess(const QuorbenProcess&) = delete;
    QuorbenProcess& operator=(const QuorbenProcess&) = delete;
    ~QuorbenProcess() {
        // Once wait_exit has reaped the child, the system may give its pid to another process, so
        // the kill is left out then. Otherwise the waitpid after the kill keeps a zombie from
        // staying behind.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The child opens the log after changing folder, so the working folder must be an absolute
    // path. It leaves through _exit, which skips the exit handlers copied from the test program:
    // 126 means the folder could not be entered, 127 that the program could not be run.
    void start() {
        const std::string out = (workdir_ / "quorben.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(workdir_.c_str()) != 0) ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(QUORBEN_EXE, QUORBEN_EXE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    int pid() const { return pid_; }
    std::string log() const { return read_text(workdir_ / "quorben.log"); }

    // Gives the exit status, or 128 plus the signal number, so SIGKILL shows as 137; empty means
    // still running at the limit. The status can be collected once only: a later call finds no
    // child and runs into its limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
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

private:
    std::filesystem::path workdir_;
    int pid_ = -1;
    bool exited_ = false;
};

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. A slow condition can overrun the limit.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 100ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

inline std::string description_of(AtspiAccessible* a) {
    return take_string(atspi_accessible_get_description(a, nullptr));
}

// The one showing accessible below `root` that `match` accepts, or null.
inline Accessible find_showing(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match) {
    std::vector<Accessible> found;
    collect(
        root, [&](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_SHOWING) && match(a); }, found);
    // Two matches give null just as none does, so a vague condition shows up as a failed lookup
    // instead of picking some widget.
    if (found.size() != 1) return nullptr;
    return std::move(found.front());
}

inline Accessible wait_find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match,
                            std::chrono::milliseconds limit = 20s) {
    // Each try overwrites the last result, so after a time-out this is null.
    Accessible out;
    wait_until([&] { return static_cast<bool>(out = find_showing(root, match)); }, limit, 200ms);
    return out;
}

// The name is moved into the returned function, which may therefore outlive the caller's string.
inline std::function<bool(AtspiAccessible*)> role_name(AtspiRole role, std::string name) {
    return [role, name = std::move(name)](AtspiAccessible* a) { return role_of(a) == role && name_of(a) == name; };
}
inline std::function<bool(AtspiAccessible*)> described(std::string text) {
    return [text = std::move(text)](AtspiAccessible* a) { return description_of(a) == text; };
}

inline bool select_entry(AtspiAccessible* combo, int index) {
    // The interface is a reference of its own and is released below whether or not the selection
    // worked.
    AtspiSelection* sel = atspi_accessible_get_selection_iface(combo);
    if (sel == nullptr) return false;
    const bool ok = atspi_selection_select_child(sel, index, nullptr);
    g_object_unref(sel);
    return ok;
}

// One command on a virtual chip's control socket; its answer line.
inline std::string control_command(const std::string& path, const std::string& cmd) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const std::string line = cmd + "\n";
    (void)!::write(fd, line.data(), line.size());
    // Read byte by byte up to the newline, which is dropped. If the other side closes early, what
    // came so far is returned, possibly nothing.
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    return answer;
}

} // namespace quorben::test
