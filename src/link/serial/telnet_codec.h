// Telnet framing as the RFC 2217 client needs it: escaping of data bytes,
// option negotiation and subnegotiation frames, and a decoder that splits a
// received byte stream into data and Telnet commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zantool::serial::telnet {

inline constexpr std::uint8_t SE = 240;
inline constexpr std::uint8_t NOP = 241;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t IAC = 255;

inline constexpr std::uint8_t CR = 13;
inline constexpr std::uint8_t NUL = 0;

inline constexpr std::uint8_t OPT_BINARY = 0;
inline constexpr std::uint8_t OPT_SGA = 3;
inline constexpr std::uint8_t OPT_COM_PORT = 44;

// Longest subnegotiation payload kept; longer ones are dropped whole (none
// of the COM-PORT-OPTION replies comes near it).
inline constexpr std::size_t MAX_SUBNEGOTIATION = 256;

// Appends `data` to `out` with every IAC doubled. Without the binary option
// a CR is followed by NUL so the far end does not read it as a line end.
void append_data(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, bool binary);

// IAC verb option
void append_negotiation(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option);

// IAC SB option payload... IAC SE, with IAC doubled in the payload.
void append_subnegotiation(std::vector<std::uint8_t>& out, std::uint8_t option, std::span<const std::uint8_t> payload);

struct Event {
    enum class Kind { Negotiation, Subnegotiation };
    Kind kind = Kind::Negotiation;
    std::uint8_t verb = 0; // WILL, WONT, DO or DONT for a negotiation
    std::uint8_t option = 0;
    std::vector<std::uint8_t> payload; // subnegotiation only, IACs undoubled
    // Size of the data vector when the command ended: data before this index
    // came before the command in the stream.
    std::size_t data_pos = 0;
};

class Decoder {
public:
    // `binary`: the far end sends in binary mode; otherwise a NUL after CR
    // is padding and is dropped.
    void set_binary(bool binary) { binary_ = binary; }

    // Splits `in` into data bytes (appended to `data`) and commands
    // (appended to `events`). State carries over between calls, so a
    // command may be split across reads.
    void feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data, std::vector<Event>& events);

private:
    enum class State { Data, Cr, Iac, Verb, SbOption, Sb, SbIac };
    State state_ = State::Data;
    bool binary_ = true;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_option_ = 0;
    bool sb_overlong_ = false;
    std::vector<std::uint8_t> sb_payload_;
};

} // namespace zantool::serial::telnet
