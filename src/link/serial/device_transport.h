// A local serial device or pseudo-terminal, driven through termios.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/serial/transport.h"
#include "os/file_descriptor.h"

namespace zantool::serial {

class DeviceTransport final : public Transport {
public:
    // Opens `path` exclusively in raw mode at `baud`; throws PortError.
    DeviceTransport(std::string path, std::uint32_t baud);
    ~DeviceTransport() override;

    const std::string& name() const override { return path_; }
    bool is_open() const override { return fd_.valid(); }
    void close() override;

    void set_baud(std::uint32_t baud) override;
    std::uint32_t baud() const override { return baud_; }
    void set_dtr(bool level) override;
    void set_rts(bool level) override;
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }

    void write(std::span<const std::uint8_t> data) override;
    [[nodiscard]] ReadResult read_some(std::span<std::uint8_t> buf, Millis timeout) override;
    void flush_output() override;
    void discard_input() override;

    // False when the last modem-line change was refused by the driver (a
    // pseudo-terminal has no modem lines); the level is still recorded.
    bool modem_lines_supported() const { return modem_lines_supported_; }

private:
    int fd_checked(const char* operation) const;
    void set_modem_line(int line, bool level, bool& stored);
    // Waits until the driver's output queue is empty or the deadline passes;
    // returns false on time-out.
    [[nodiscard]] bool wait_output_queue_empty(Millis budget, const char* operation);
    void set_raw_mode();

    std::string path_;
    quorben::os::FileDescriptor fd_;
    std::uint32_t baud_ = 0;
    bool dtr_ = true; // the kernel raises both lines when a port opens
    bool rts_ = true;
    bool modem_lines_supported_ = true;
};

} // namespace zantool::serial
