// Pseudo-terminals, child processes and free TCP ports for the transport tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zantool::serial::test {

// A pseudo-terminal pair from openpty(). The test plays the far end on the
// master; the slave path is the port under test. termios calls on the
// master act on the slave's settings, so the line speed set through the
// port can be read back here.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // Keeps the slave open in this process too (so the line is not hung up
    // between opens), or not. Closed by default after construction.
    void close_master();
    void close_slave_keeper();

    void write_master(const std::vector<std::uint8_t>& data) const;
    // Reads from the master until `count` bytes or the time-out (ms).
    std::vector<std::uint8_t> read_master(std::size_t count, int timeout_ms) const;
    // Line speed in force on the slave, in bits per second.
    std::uint32_t line_speed() const;

private:
    int master_ = -1;
    int slave_keeper_ = -1;
    std::string path_;
};

// A program run for a test; SIGTERM (then SIGKILL after 5 s) at destruction.
class ChildProcess {
public:
    // Output goes to `log_path` when given, else to /dev/null.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& log_path = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
};

// Full path of an executable found in PATH (or /usr/sbin, /usr/bin), or "".
std::string find_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout);

// Waits until `path` exists.
bool wait_for_path(const std::string& path, std::chrono::milliseconds timeout);

std::vector<std::uint8_t> bytes_of(const std::string& text);
std::vector<std::uint8_t> all_byte_values();

} // namespace zantool::serial::test
