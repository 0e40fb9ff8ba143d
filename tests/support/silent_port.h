// A pseudo-terminal that nobody answers: a job on it stays in its connection
// loop until stopped.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace quorben::test {

class SilentPort {
public:
    SilentPort() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        name_ = ::ptsname(master_);
    }
    ~SilentPort() { ::close(master_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    const std::string& name() const { return name_; }

private:
    int master_ = -1;
    std::string name_;
};

} // namespace quorben::test
