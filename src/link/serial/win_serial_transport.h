// A local serial port on Windows ("COM3", or "\\.\COM12"), driven through the
// Win32 communications API.
#pragma once

#include <cstdint>
#include <string>

#include "link/serial/transport.h"

namespace zantool::serial {

// "COM3" -> "\\.\COM3": the only spelling that reaches COM10 and above.
[[nodiscard]] std::string win_device_path(const std::string& name);

class WinSerialTransport final : public Transport {
public:
    // Opens `name` exclusively (no sharing) at `baud`, 8N1, no flow control;
    // throws PortError.
    WinSerialTransport(std::string name, std::uint32_t baud);
    ~WinSerialTransport() override;

    const std::string& name() const override { return name_; }
    bool is_open() const override { return handle_ != nullptr; }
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

    // False when the driver refused the last modem-line change (Wine's
    // pseudo-terminal ports have no modem lines); the level is still recorded.
    bool modem_lines_supported() const { return modem_lines_supported_; }

private:
    void* checked(const char* operation) const;
    void set_modem_line(bool dtr_line, bool level);
    // Sets the read and write time-outs unless they are in force already.
    void use_timeouts(std::uint32_t read_ms, std::uint32_t write_ms, const char* operation);
    [[nodiscard]] std::uint32_t queued_output(const char* operation) const;
    [[noreturn]] void fail(const std::string& operation, unsigned long win_error) const;

    std::string name_;
    void* handle_ = nullptr; // HANDLE, kept out of this header
    void* claim_ = nullptr;  // the claim file's HANDLE
    std::uint32_t baud_ = 0;
    bool dtr_ = true; // raised at open, as on Linux
    bool rts_ = true;
    bool modem_lines_supported_ = true;
    std::uint32_t read_timeout_ms_ = 0xFFFFFFFFu;
    std::uint32_t write_timeout_ms_ = 0xFFFFFFFFu;
};

} // namespace zantool::serial
