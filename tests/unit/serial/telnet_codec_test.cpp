/*
 * Runs a Telnet encoder and decoder against each other and against wire bytes written out by hand.
 * The append functions add encoded bytes to the end of a buffer; the local helper then passes such
 * a buffer through a fresh Decoder, whole or in pieces, and collects plain data and protocol
 * events in two lists. An event's data_pos tells how many data bytes came before it, which ties
 * the two lists together. The binary flag has to match on both sides, because it decides whether a
 * CR carries a padding NUL on the wire.
 */
#include <gtest/gtest.h>

#include <random>

#include "link/serial/telnet_codec.h"

namespace zantool::serial::telnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

// A chunk of 0 means the whole input in one feed. Other sizes cut the stream at fixed steps, so 7
// bytes in chunks of 3 arrive as 3, 3 and 1. An empty input gets a step of 1 and the loop body
// never runs.
Decoded decode(const Bytes& in, bool binary = true, std::size_t chunk = 0) {
    Decoder decoder;
    decoder.set_binary(binary);
    Decoded out;
    if (chunk == 0) {
        chunk = in.size() == 0 ? 1 : in.size();
    }
    for (std::size_t i = 0; i < in.size(); i += chunk) {
        // The same decoder and the same two lists serve each piece, so a sequence cut at a chunk
        // border must be finished from state kept between calls, and data_pos has to count from
        // the start of the stream.
        decoder.feed(std::span(in).subspan(i, std::min(chunk, in.size() - i)), out.data, out.events);
    }
    return out;
}

TEST(TelnetCodec, EscapingRoundTripsEveryByteInEveryChunking) {
    // The seed is fixed and the generator's output is set by the C++ standard, so a failing byte
    // sequence comes back on the next run.
    std::mt19937 random(7);
    Bytes data(2000);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    // The tail forces the hard cases whatever the random part holds: two IACs in a row, a CR with
    // a real NUL after it, CR LF, and an IAC as the last byte.
    data.insert(data.end(), {IAC, IAC, 13, 0, 13, 10, IAC});
    for (const bool binary : {true, false}) {
        Bytes wire;
        append_data(wire, data, binary);
        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}, std::size_t{0}}) {
            const Decoded got = decode(wire, binary, chunk);
            EXPECT_EQ(got.data, data) << "binary " << binary << " chunk " << chunk;
            // An event here would mean that an escaped data byte was taken for a command.
            EXPECT_TRUE(got.events.empty());
        }
    }
}

TEST(TelnetCodec, EncodesFramesWithIacDoubled) {
    struct Case {
        const char* what;
        Bytes (*build)();
        Bytes expected;
    };
    const Case cases[] = {
        {"data",
         [] {
             Bytes o;
             append_data(o, Bytes{1, IAC, 2}, true);
             return o;
         },
         {1, IAC, IAC, 2}},
        {"CR without binary",
         [] {
             Bytes o;
             // Without binary a CR gets a NUL whatever follows it: once before the LF and once at
             // the very end.
             append_data(o, Bytes{13, 10, 13}, false);
             return o;
         },
         {13, 0, 10, 13, 0}},
        {"CR in binary",
         [] {
             Bytes o;
             append_data(o, Bytes{13, 10}, true);
             return o;
         },
         {13, 10}},
        {"negotiation",
         [] {
             Bytes o;
             append_negotiation(o, WILL, OPT_COM_PORT);
             return o;
         },
         {IAC, WILL, 44}},
        {"subnegotiation",
         [] {
             Bytes o;
             // The 255 in the payload is doubled and the closing IAC SE follows, which gives three
             // IACs in a row on the wire.
             append_subnegotiation(o, OPT_COM_PORT, Bytes{1, 0, 0, 0, IAC});
             return o;
         },
         {IAC, SB, 44, 1, 0, 0, 0, IAC, IAC, IAC, SE}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.build(), c.expected) << c.what;
    }
}

TEST(TelnetCodec, DecodesCommandsBetweenDataAtTheirPlace) {
    const Bytes wire{'a', IAC, DO,  44, 'b', IAC, SB,  44,  101, 0,    1, IAC,
                     IAC, 0,   IAC, SE, 'c', IAC, NOP, 'd', IAC, WONT, 0};
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{0}}) {
        const Decoded got = decode(wire, true, chunk);
        // NOP yields neither data nor an event, so 'c' and 'd' stand next to each other.
        EXPECT_EQ(got.data, (Bytes{'a', 'b', 'c', 'd'}));
        ASSERT_EQ(got.events.size(), 3u);
        EXPECT_EQ(got.events[0].kind, Event::Kind::Negotiation);
        EXPECT_EQ(got.events[0].verb, DO);
        EXPECT_EQ(got.events[0].option, 44);
        EXPECT_EQ(got.events[0].data_pos, 1u);
        EXPECT_EQ(got.events[1].kind, Event::Kind::Subnegotiation);
        EXPECT_EQ(got.events[1].option, 44);
        EXPECT_EQ(got.events[1].payload, (Bytes{101, 0, 1, IAC, 0}));
        EXPECT_EQ(got.events[1].data_pos, 2u);
        EXPECT_EQ(got.events[2].verb, WONT);
        EXPECT_EQ(got.events[2].data_pos, 4u);
    }
}

TEST(TelnetCodec, MalformedSubnegotiationsAreDroppedWithoutLosingLaterData) {
    Bytes overlong{IAC, SB, 44};
    // The frame is longer than the limit but properly closed. It is dropped whole, and its bytes
    // must not turn up as data.
    overlong.insert(overlong.end(), MAX_SUBNEGOTIATION + 50, 7);
    overlong.insert(overlong.end(), {IAC, SE, 'x'});
    const Decoded long_frame = decode(overlong);
    EXPECT_TRUE(long_frame.events.empty());
    EXPECT_EQ(long_frame.data, Bytes{'x'});

    // A frame cut short by another command: the command still counts.
    const Decoded cut = decode(Bytes{IAC, SB, 44, 1, 2, IAC, WILL, 0, 'y'});
    ASSERT_EQ(cut.events.size(), 1u);
    EXPECT_EQ(cut.events[0].verb, WILL);
    EXPECT_EQ(cut.data, Bytes{'y'});
}

TEST(TelnetCodec, CrNulPaddingIsDroppedOnlyWithoutBinary) {
    // Only a NUL directly after a CR is padding. The last NUL follows an LF and stays in both
    // modes.
    const Bytes wire{13, 0, 'a', 13, 10, 0};
    EXPECT_EQ(decode(wire, false).data, (Bytes{13, 'a', 13, 10, 0}));
    EXPECT_EQ(decode(wire, true).data, wire);
}

} // namespace
} // namespace zantool::serial::telnet
