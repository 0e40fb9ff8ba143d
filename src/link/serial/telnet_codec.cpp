/*
 * Builds outgoing Telnet bytes and takes incoming ones apart. The append functions add to a
 * caller's buffer, so data and commands can be queued in one vector in order. The decoder is a
 * state machine fed one byte at a time: plain bytes go to the data vector, finished commands
 * become events that record their place in the data. Its state and the partly read subnegotiation
 * live in the object, so one stream needs one decoder, fed in order of arrival.
 */
#include "link/serial/telnet_codec.h"

namespace zantool::serial::telnet {

// In text mode the bytes 13, 255 become 13, 0, 255, 255; in binary mode 13, 255, 255. `data` must
// not point into `out`, which may be reallocated while it grows.
void append_data(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, bool binary) {
    out.reserve(out.size() + data.size());
    for (const std::uint8_t byte : data) {
        out.push_back(byte);
        if (byte == IAC) {
            out.push_back(IAC);
        } else if (byte == CR && !binary) {
            out.push_back(NUL);
        }
    }
}

void append_negotiation(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
    out.insert(out.end(), {IAC, verb, option});
}

void append_subnegotiation(std::vector<std::uint8_t>& out, std::uint8_t option, std::span<const std::uint8_t> payload) {
    out.insert(out.end(), {IAC, SB, option});
    for (const std::uint8_t byte : payload) {
        // Undoubled, a 255 in the payload followed by the closing SE would be read as a data byte
        // and the frame would not end.
        out.push_back(byte);
        if (byte == IAC) {
            out.push_back(IAC);
        }
    }
    out.insert(out.end(), {IAC, SE});
}

void Decoder::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data, std::vector<Event>& events) {
    for (const std::uint8_t byte : in) {
        switch (state_) {
            case State::Cr:
                // Left before the byte is looked at, so anything but NUL is handled as ordinary
                // data, including an IAC or another CR.
                state_ = State::Data;
                if (byte == NUL) {
                    break; // padding after a bare CR
                }
                [[fallthrough]];
            case State::Data:
                if (byte == IAC) {
                    state_ = State::Iac;
                } else {
                    data.push_back(byte);
                    // The CR itself is delivered at once; just the byte after it is in question,
                    // and it may come in a later call.
                    if (byte == CR && !binary_) {
                        state_ = State::Cr;
                    }
                }
                break;
            case State::Iac:
                if (byte == IAC) {
                    data.push_back(IAC);
                    state_ = State::Data;
                } else if (byte >= WILL) {
                    verb_ = byte;
                    state_ = State::Verb;
                } else if (byte == SB) {
                    state_ = State::SbOption;
                } else {
                    state_ = State::Data; // NOP, GA, BRK and the like carry nothing for us
                }
                break;
            case State::Verb:
                events.push_back(Event{Event::Kind::Negotiation, verb_, byte, {}, data.size()});
                state_ = State::Data;
                break;
            case State::SbOption:
                sb_option_ = byte;
                sb_payload_.clear();
                // Cleared for each frame, or one overlong frame would cause all later ones to be
                // dropped.
                sb_overlong_ = false;
                state_ = State::Sb;
                break;
            case State::Sb:
                if (byte == IAC) {
                    state_ = State::SbIac;
                } else if (sb_payload_.size() < MAX_SUBNEGOTIATION) {
                    sb_payload_.push_back(byte);
                } else {
                    // Reading goes on to the closing IAC SE, so the surplus is not mistaken for
                    // data.
                    sb_overlong_ = true;
                }
                break;
            case State::SbIac:
                if (byte == IAC) {
                    // A doubled IAC counts as one payload byte and falls under the same limit as
                    // the others.
                    if (sb_payload_.size() < MAX_SUBNEGOTIATION) {
                        sb_payload_.push_back(IAC);
                    } else {
                        sb_overlong_ = true;
                    }
                    state_ = State::Sb;
                } else if (byte == SE) {
                    if (!sb_overlong_) {
                        events.push_back(Event{Event::Kind::Subnegotiation, SB, sb_option_, sb_payload_, data.size()});
                    }
                    sb_payload_.clear();
                    state_ = State::Data;
                } else {
                    // A command inside a subnegotiation: the frame was cut short.
                    // Drop it and read this byte as the command it starts.
                    sb_payload_.clear();
                    state_ = State::Iac;
                    // With the state set to Iac this nested call cannot come back here, so it goes
                    // one level deep. For IAC WILL inside a frame, WILL is stored as the verb and
                    // the next byte becomes its option.
                    feed(std::span<const std::uint8_t>(&byte, 1), data, events);
                }
                break;
        }
    }
}

} // namespace zantool::serial::telnet
