/*
 * Gives serial tests their surroundings: a pseudo-terminal that stands in for a serial port, a
 * child process that is ended with its owner, and small helpers to find programs, ports and files.
 * A test typically drives the master end while the code under test opens the slave by its path.
 * The waiting helpers poll against a steady clock, so a change of the system time does not affect
 * their timeouts.
 */
#include "serial_test_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "link/serial/line_speed.h"

namespace zantool::serial::test {

PtyPair::PtyPair() {
    char name[256] = {};
    if (openpty(&master_, &slave_keeper_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    path_ = name;
    // Without this flag a program started by the test would inherit the master, and closing it
    // here would no longer hang up the line.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_keeper_, F_SETFD, FD_CLOEXEC);
    termios tio{};
    tcgetattr(master_, &tio);
    // Raw mode turns off echo and character translation; otherwise bytes written to the master
    // could come back to read_master() or arrive changed, such as CR as LF.
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    close_slave_keeper();
}

PtyPair::~PtyPair() {
    close_slave_keeper();
    close_master();
}

void PtyPair::close_master() {
    if (master_ >= 0) {
        ::close(master_);
        // Marks the end as closed, so the destructor does not close the same number again after a
        // test has hung up by hand.
        master_ = -1;
    }
}

void PtyPair::close_slave_keeper() {
    if (slave_keeper_ >= 0) {
        ::close(slave_keeper_);
        slave_keeper_ = -1;
    }
}

void PtyPair::write_master(const std::vector<std::uint8_t>& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("write to pty master failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Returns what arrived, which is fewer than count bytes on a timeout or when the read fails, as it
// does on Linux once the slave has been closed. Each read asks only for what is missing: with
// count 10 and 6 bytes in hand it takes at most 4, and later bytes stay for the next call.
std::vector<std::uint8_t> PtyPair::read_master(std::size_t count, int timeout_ms) const {
    std::vector<std::uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::read(master_, buf, std::min(sizeof(buf), count - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::uint32_t PtyPair::line_speed() const {
    std::uint32_t baud = 0;
    if (get_line_speed(master_, baud) != 0) {
        throw std::runtime_error("reading the line speed failed");
    }
    return baud;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log_path) {
    // All strings and pointers are made before fork, because the child of a threaded process
    // should not allocate memory. argv points into argv_text, which must not change afterwards.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string out = log_path.empty() ? "/dev/null" : log_path;
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) {
            dup2(null_in, STDIN_FILENO);
        }
        // No PATH search takes place, so program must be a path, such as one from find_program().
        // A failed start does not show in the constructor, only as a child that soon ends with
        // code 127.
        execv(program.c_str(), argv.data());
        // Leaves without running the exit handlers or flushing the stream buffers copied from the
        // parent.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // A positive result also reaps the child, after which its pid may be given to another process;
    // clearing pid_ keeps stop() from signalling that one.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Asks with SIGTERM and polls every 10 ms; after 5 seconds it uses SIGKILL, which cannot be
// ignored, so the last wait may block. Repeated calls do nothing.
void ChildProcess::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string find_program(const std::string& name) {
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // The system directories are searched last, so PATH has priority and tools in sbin are found
    // even if PATH lacks it. With PATH unset the text starts with a colon, and that empty entry is
    // skipped.
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return "";
}

// The kernel picks the port, and closing the socket frees it for the caller's program. Nothing
// reserves it after that, so it should be bound soon.
std::uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tests by really connecting, so the server under test sees a connection that closes at once. Each
// try needs a new socket, and a timeout of zero returns false without trying.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for_path(const std::string& path, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        // The error_code form makes a failed lookup count as not there yet instead of throwing.
        if (std::filesystem::exists(path, ec)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The values 0 to 255 in order, which include bytes that terminals and Telnet treat specially,
// such as 13 and 255.
std::vector<std::uint8_t> all_byte_values() {
    std::vector<std::uint8_t> out(256);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(i);
    }
    return out;
}

} // namespace zantool::serial::test
