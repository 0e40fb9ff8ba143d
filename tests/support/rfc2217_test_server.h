// A small RFC 2217 server on 127.0.0.1 for tests. Its Telnet parsing is
// written apart from the client's, so a fault cannot hide in both. It
// records what the client sends and answers as told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zantool::serial::test {

struct ServerBehaviour {
    bool answer_negotiation = true;
    bool accept_com_port = true;
    bool binary = true;
    bool ack_settings = true;                 // baud, data size, parity, stop size, purge
    bool ack_control = true;                  // DTR, RTS, flow control
    std::optional<std::uint32_t> report_baud; // answer SET-BAUDRATE with this rate
    bool echo = false;
    std::string banner_then_close; // sent on connect, then the connection is closed
    bool close_at_once = false;    // close every connection without a word
    bool dtr = false;              // line levels before the client sets them
    bool rts = false;
};

struct ReceivedCommand {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> value;
    bool operator==(const ReceivedCommand&) const = default;
};

class Rfc2217TestServer {
public:
    explicit Rfc2217TestServer(ServerBehaviour behaviour = {});
    ~Rfc2217TestServer();
    Rfc2217TestServer(const Rfc2217TestServer&) = delete;
    Rfc2217TestServer& operator=(const Rfc2217TestServer&) = delete;

    std::string url() const;
    std::uint16_t port() const { return port_; }

    std::vector<ReceivedCommand> commands() const;
    std::vector<std::uint8_t> data() const;
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_data(std::size_t count, std::chrono::milliseconds timeout) const;

    // Data to the client, IAC doubled (CR NUL when not binary).
    void send_data(const std::vector<std::uint8_t>& bytes);
    void send_raw(const std::vector<std::uint8_t>& bytes);
    void close_client();

    // Called on the server thread for each command before it is answered.
    void on_command(std::function<void(const ReceivedCommand&)> hook);

private:
    void run();
    void serve(int client);
    void parse(const std::uint8_t* bytes, std::size_t count);
    void command_done();
    void negotiation(std::uint8_t verb, std::uint8_t option);

    ServerBehaviour behaviour_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int client_ = -1;
    bool close_requested_ = false;
    std::vector<ReceivedCommand> commands_;
    std::vector<std::uint8_t> data_;
    std::function<void(const ReceivedCommand&)> hook_;

    // Parser state, server thread only.
    enum class State { Data, Cr, Iac, Verb, Sb, SbIac } state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sb_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> answered_;
};

} // namespace zantool::serial::test
