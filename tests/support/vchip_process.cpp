/*
 * Starts the virtual chip program with its standard output on a pipe, takes the first line from
 * that pipe as the port name, and later ends and reaps the process. The bytes read go through
 * pending_, which the constructor shares with later read_line() calls. pid_ is the state of the
 * process: positive while there is a child to signal or wait for, -1 once stop() has dealt with
 * it.
 */
#include "vchip_process.h"

#include "process_spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorben::test {

std::string vchip_exe() { return QUORBEN_VCHIP_EXE; }

VchipProcess::VchipProcess(std::vector<std::string> args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    SpawnActions fa;
    fa.dup2(pipefd[1], STDOUT_FILENO).close(pipefd[0]).close(pipefd[1]);
    std::vector<std::string> all{vchip_exe()};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn_process(std::move(all), fa);
    // While the parent holds a write end, the pipe has no end of file, so a chip that dies early
    // would cost read_line() its whole time-out.
    close(pipefd[1]);
    out_fd_ = pipefd[0];
    if (pid_ < 0) {
        close(out_fd_);
        throw std::runtime_error("cannot start " + vchip_exe());
    }
    port_ = read_line(10000);
    if (port_.empty()) {
        // No destructor runs for an object whose constructor throws, so the child is ended and
        // reaped here.
        stop();
        throw std::runtime_error("virtual chip printed no port name");
    }
}

VchipProcess::~VchipProcess() {
    stop();
    if (out_fd_ >= 0) close(out_fd_);
}

void VchipProcess::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

// Polls with WNOHANG so that the deadline can be kept. A second call finds pid_ at -1 and returns
// -1 without signalling a process id that may since belong to another process.
int VchipProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A chip ended by a signal has no exit status and reports -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One read may bring several lines: from "a\nb" this returns "a" and keeps "b" in pending_ for the
// next call. An empty result can mean a time-out, the end of the output or an empty line.
std::string VchipProcess::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return {};
        pollfd p{out_fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, where the deadline check decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return {};
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace quorben::test
