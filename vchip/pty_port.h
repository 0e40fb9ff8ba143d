// A pseudo-terminal pair: the host opens the slave path we print, the chip
// talks on the master. We keep a slave descriptor of our own open so that the
// host can close and reopen the port without the pair hanging up, and so we
// can read the baud the host set there.
#pragma once

#include "host_port.h"
#include "inbox.h"
#include "os/file_descriptor.h"

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vchip {

class PtyPort final : public HostPort {
public:
    explicit PtyPort(Inbox& inbox);
    ~PtyPort() override = default;
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    const std::string& path() const { return path_; }
    void start();
    void stop();

    void write(std::span<const std::uint8_t> bytes) override;
    std::optional<std::uint32_t> host_baud() const override;
    bool baud_in_band() const override { return false; }
    void vanish() override;

private:
    void reader(std::stop_token stop);
    void close_fds();

    Inbox& inbox_;
    std::string path_;
    mutable std::mutex mu_;
    std::mutex write_mu_;
    quorben::os::FileDescriptor master_;
    quorben::os::FileDescriptor slave_;
    std::jthread thread_; // last: stopped and joined before the descriptors close
};

} // namespace vchip
