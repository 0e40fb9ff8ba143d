// Runs quorben-vchip as its own process and ends it afterwards: the process
// underneath VirtualChip (virtual_chip.h), through which tests start chips.
#pragma once

#include "temp_dir.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorben::test {

class VchipProcess {
public:
    // args: everything after the program name, e.g. {"--chip","ZAN7100","--pty","--state",dir}.
    // Waits (up to 10 s) for the first line on its standard output: the port name to use.
    explicit VchipProcess(std::vector<std::string> args);
    ~VchipProcess();
    VchipProcess(const VchipProcess&) = delete;
    VchipProcess& operator=(const VchipProcess&) = delete;

    const std::string& port() const { return port_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then waits up to 5 s (SIGKILL after); returns the exit status, or -1.
    int stop();
    void signal(int sig) const;
    // Further lines of its standard output (control answers, ...), waiting up to timeout_ms.
    std::string read_line(int timeout_ms);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string port_;
    std::string pending_;
};

std::string vchip_exe();

} // namespace quorben::test
