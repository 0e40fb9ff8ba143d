// RFC 2217 (Telnet COM-PORT-OPTION) server: the host's serial settings and
// modem lines arrive in band with the data. One client at a time; after it
// disconnects the next may connect.
#pragma once

#include "host_port.h"
#include "inbox.h"
#include "os/file_descriptor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vchip {

class Rfc2217Server final : public HostPort {
public:
    using LinesHandler = std::function<void(bool dtr, bool rts)>;

    // Binds HOST:PORT (port 0 picks a free one); throws with the reason.
    Rfc2217Server(const std::string& host_port, Inbox& inbox);
    ~Rfc2217Server() override;
    Rfc2217Server(const Rfc2217Server&) = delete;
    Rfc2217Server& operator=(const Rfc2217Server&) = delete;

    std::string url() const;
    void start(LinesHandler on_lines);
    void stop();

    void write(std::span<const std::uint8_t> bytes) override;
    std::optional<std::uint32_t> host_baud() const override;
    bool baud_in_band() const override { return true; }
    void vanish() override;

private:
    void serve(std::stop_token stop);
    void on_connect(quorben::os::FileDescriptor fd);
    void drop_client(bool reset);
    void feed(const std::uint8_t* data, std::size_t n);
    void on_subnegotiation(const std::vector<std::uint8_t>& sb);
    void on_option(std::uint8_t verb, std::uint8_t option);
    void send_raw(const std::vector<std::uint8_t>& bytes);
    void reply(std::uint8_t code, const std::vector<std::uint8_t>& value);
    void set_lines(bool dtr, bool rts);

    Inbox& inbox_;
    LinesHandler on_lines_;
    std::string host_;
    int port_ = 0;
    quorben::os::FileDescriptor listen_fd_;
    std::mutex mu_; // client_ and writes to it
    quorben::os::FileDescriptor client_;
    std::atomic<bool> vanished_{false};
    std::atomic<std::uint32_t> host_baud_{0};
    bool dtr_ = false;
    bool rts_ = false;
    // Telnet receive state.
    enum class Tn { Data, Iac, Verb, Sb, SbIac } tn_ = Tn::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sb_;
    std::vector<std::uint8_t> data_;
    bool client_will_[256]{};
    bool server_will_[256]{};
    std::jthread thread_; // last: stopped and joined before the rest goes
};

} // namespace vchip
