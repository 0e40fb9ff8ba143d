// A serial port on another machine, reached as "rfc2217://host:port" through
// a Telnet COM-PORT-OPTION server (ser2net, the virtual chip, ...).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/serial/tcp_socket.h"
#include "link/serial/telnet_codec.h"
#include "link/serial/timing.h"
#include "link/serial/transport.h"

namespace zantool::serial {

inline constexpr char RFC2217_SCHEME[] = "rfc2217://";

// COM-PORT-OPTION commands from client to server; the server answers with
// the same code plus SERVER_REPLY_OFFSET.
namespace cpo {
inline constexpr std::uint8_t SET_BAUDRATE = 1;
inline constexpr std::uint8_t SET_DATASIZE = 2;
inline constexpr std::uint8_t SET_PARITY = 3;
inline constexpr std::uint8_t SET_STOPSIZE = 4;
inline constexpr std::uint8_t SET_CONTROL = 5;
inline constexpr std::uint8_t PURGE_DATA = 12;
inline constexpr std::uint8_t COMMAND_COUNT = 13;
inline constexpr std::uint8_t SERVER_REPLY_OFFSET = 100;

inline constexpr std::uint8_t DATASIZE_8 = 8;
inline constexpr std::uint8_t PARITY_NONE = 1;
inline constexpr std::uint8_t STOPSIZE_1 = 1;
inline constexpr std::uint8_t CONTROL_NO_FLOW = 1;
inline constexpr std::uint8_t CONTROL_DTR_QUERY = 7;
inline constexpr std::uint8_t CONTROL_DTR_ON = 8;
inline constexpr std::uint8_t CONTROL_DTR_OFF = 9;
inline constexpr std::uint8_t CONTROL_RTS_QUERY = 10;
inline constexpr std::uint8_t CONTROL_RTS_ON = 11;
inline constexpr std::uint8_t CONTROL_RTS_OFF = 12;
inline constexpr std::uint8_t PURGE_RECEIVE = 1; // the server's buffer of bytes from the port
} // namespace cpo

struct Rfc2217Address {
    std::string host;
    std::uint16_t port = 0;
};

bool is_rfc2217_name(const std::string& name);
// "rfc2217://host:port" or "rfc2217://[v6addr]:port"; throws PortError{BadName}.
Rfc2217Address parse_rfc2217_name(const std::string& name);

class Rfc2217Transport final : public Transport {
public:
    // Connects, negotiates and sets baud, 8 data bits, no parity, 1 stop
    // bit and no flow control; throws PortError.
    Rfc2217Transport(std::string name, std::uint32_t baud);
    ~Rfc2217Transport() override;

    const std::string& name() const override { return name_; }
    bool is_open() const override { return socket_.is_open(); }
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

    // The server agreed to COM-PORT-OPTION during negotiation.
    bool com_port_accepted() const { return ours_[telnet::OPT_COM_PORT].enabled; }

private:
    struct OptionState {
        bool requested = false;
        bool enabled = false;
    };

    void require_open(const char* operation) const;
    void connect_to(const Rfc2217Address& address);
    void negotiate(const Rfc2217Address& address);
    void negotiate_options(const Rfc2217Address& address);
    void send_line_settings();
    [[noreturn]] void throw_refusal(const Rfc2217Address& address);
    // Takes in what a server wrote before closing a refused connection.
    void collect_farewell();
    void send_bytes(std::span<const std::uint8_t> bytes, Millis budget, const char* operation);
    void send_command(std::uint8_t command, std::span<const std::uint8_t> value, const char* operation);
    // Sends one setting and waits up to ACK_WAIT for its reply unless this
    // server has already left a reply of that kind out.
    void send_setting(std::uint8_t command, std::span<const std::uint8_t> value, const char* operation);
    // Waits until `acks_wanted` replies to `command` have come in all.
    bool wait_for_ack(std::uint8_t command, std::uint32_t acks_wanted, Millis budget);
    // Receives what arrives within `wait` and decodes it; false when nothing came.
    bool pump(Millis wait);
    void handle(const telnet::Event& event);
    void handle_negotiation(std::uint8_t verb, std::uint8_t option);
    void handle_reply(const telnet::Event& event);
    void check_baud_reply(std::uint32_t reported);
    std::size_t buffered() const { return rx_.size() - rx_head_; }
    void throw_if_ended(const char* operation);
    [[noreturn]] void throw_socket_error(const char* operation, const SocketError& error);

    std::string name_;
    TcpSocket socket_;
    std::uint32_t baud_ = 0;
    // Asked of the server at open; one that does not say has raised both
    // lines when it opened its port, as a local open does.
    bool dtr_ = true;
    bool rts_ = true;

    telnet::Decoder decoder_;
    std::array<OptionState, 256> ours_{};   // options we perform (WILL/WONT from us)
    std::array<OptionState, 256> theirs_{}; // options the server performs

    std::vector<std::uint8_t> rx_; // decoded data; rx_[rx_head_..] not yet read
    std::size_t rx_head_ = 0;
    std::vector<telnet::Event> events_;

    std::array<std::uint32_t, cpo::COMMAND_COUNT> acks_{};
    std::array<bool, cpo::COMMAND_COUNT> ack_missing_{};
    std::uint32_t baud_asked_ = 0;
    std::uint32_t baud_refused_ = 0; // rate the server reported instead of baud_asked_

    bool ended_ = false;   // the server closed or reset the connection
    std::string end_text_; // the system's reason, when it gave one

    // When the bytes written so far will have left the far end's port, at
    // the baud rate in force: what flush_output waits for.
    Clock::time_point wire_idle_at_{};
};

} // namespace zantool::serial
