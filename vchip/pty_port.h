// A pseudo-terminal pair: the host opens the slave path we print, the chip
// talks on the master. We keep a slave descriptor of our own open so that the
// host can close and reopen the port without the pair hanging up, and so we
// can read the baud the host set there.
#pragma once

#include "host_port.h"
#include "inbox.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vchip {

class PtyPort final : public HostPort {
public:
    explicit PtyPort(Inbox& inbox);
    ~PtyPort() override;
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
    void reader();
    void close_fds();

    Inbox& inbox_;
    std::string path_;
    mutable std::mutex mu_;
    std::mutex write_mu_;
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace vchip
