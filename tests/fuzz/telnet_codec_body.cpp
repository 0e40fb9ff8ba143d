// The Telnet codec under bytes from a remote server. The first input byte
// picks the mode (bit 0: binary) and a chunk size for a second, split
// decoding; the rest is the stream.
//   - Split decoding gives what one call gives: a command may straddle reads.
//   - Commands are well formed and in stream order; a subnegotiation is never
//     longer than the limit.
//   - Nothing wedges the decoder: after IAC SE IAC SE it reads a known
//     message exactly, whatever came before.
//   - Escaping round-trips: data (every 0xFF, every CR) and a subnegotiation
//     payload come back unchanged.
#include "bodies.h"
#include "link/serial/telnet_codec.h"

#include <algorithm>
#include <vector>

namespace quorben::fuzz {

namespace {

using namespace zantool::serial::telnet;
using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

bool same_events(const std::vector<Event>& a, const std::vector<Event>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Event& x, const Event& y) {
        return x.kind == y.kind && x.verb == y.verb && x.option == y.option && x.payload == y.payload &&
               x.data_pos == y.data_pos;
    });
}

Decoded decode(Decoder& decoder, Input stream, std::size_t chunk) {
    Decoded out;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        decoder.feed(stream.subspan(at, std::min(chunk, stream.size() - at)), out.data, out.events);
    return out;
}

void check_well_formed(const Decoded& d, std::size_t stream_size) {
    check(d.data.size() <= stream_size, "no more data bytes than stream bytes");
    std::size_t last_pos = 0;
    for (const Event& e : d.events) {
        if (e.kind == Event::Kind::Negotiation)
            check(e.verb == WILL || e.verb == WONT || e.verb == DO || e.verb == DONT, "negotiation verb");
        else
            check(e.payload.size() <= MAX_SUBNEGOTIATION, "subnegotiation within the limit");
        check(e.data_pos >= last_pos && e.data_pos <= d.data.size(), "commands in stream order");
        last_pos = e.data_pos;
    }
}

// Data with every byte that needs care, a negotiation and a subnegotiation
// whose payload holds IAC.
void check_resync(Decoder& decoder, bool binary) {
    const Bytes resync{IAC, SE, IAC, SE};
    Decoded ignored;
    decoder.feed(resync, ignored.data, ignored.events);

    const Bytes data{'o', 'k', IAC, CR, NUL, CR, 'x'};
    const Bytes payload{SE, IAC, SB, 7};
    Bytes message;
    append_data(message, data, binary);
    append_negotiation(message, WILL, OPT_COM_PORT);
    append_subnegotiation(message, OPT_COM_PORT, payload);
    Decoded got;
    decoder.feed(message, got.data, got.events);
    check(got.data == data, "data after a resync");
    check(got.events.size() == 2, "two commands after a resync");
    check(got.events[0].kind == Event::Kind::Negotiation && got.events[0].verb == WILL &&
              got.events[0].option == OPT_COM_PORT && got.events[0].data_pos == data.size(),
          "negotiation after a resync");
    check(got.events[1].kind == Event::Kind::Subnegotiation && got.events[1].option == OPT_COM_PORT &&
              got.events[1].payload == payload,
          "subnegotiation after a resync");
}

void check_round_trips(Input bytes, bool binary, std::uint8_t option) {
    Bytes wire;
    append_data(wire, bytes, binary);
    Decoder decoder;
    decoder.set_binary(binary);
    Decoded got = decode(decoder, wire, wire.size() + 1);
    check(got.events.empty() && std::equal(got.data.begin(), got.data.end(), bytes.begin(), bytes.end()),
          "data round-trips through escaping");

    const Input payload = bytes.first(std::min(bytes.size(), MAX_SUBNEGOTIATION));
    wire.clear();
    append_subnegotiation(wire, option, payload);
    got = decode(decoder, wire, wire.size() + 1);
    check(got.data.empty() && got.events.size() == 1 && got.events[0].option == option &&
              std::equal(payload.begin(), payload.end(), got.events[0].payload.begin(), got.events[0].payload.end()),
          "subnegotiation payload round-trips");
}

} // namespace

void telnet_codec_one(Input input) {
    if (input.empty()) return;
    const bool binary = (input[0] & 1) != 0;
    const std::size_t chunk = 1 + (input[0] >> 1);
    const Input stream = input.subspan(1);

    Decoder whole;
    whole.set_binary(binary);
    const Decoded once = decode(whole, stream, stream.size() + 1);
    check_well_formed(once, stream.size());

    Decoder split;
    split.set_binary(binary);
    const Decoded pieces = decode(split, stream, chunk);
    check(pieces.data == once.data && same_events(pieces.events, once.events), "split decoding gives the same");

    check_resync(whole, binary);
    check_round_trips(stream, binary, input[0]);
}

} // namespace quorben::fuzz
