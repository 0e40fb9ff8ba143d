// SLIP framing and packet layout shared with the chip.
#include "link/protocol.h"

#include <gtest/gtest.h>

namespace {

using namespace zantool::protocol;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> decode_all(const Bytes& stream, SlipDecoder& dec) {
    std::vector<Bytes> frames;
    for (std::uint8_t b : stream)
        if (dec.feed(b)) frames.push_back(dec.take_frame());
    return frames;
}

TEST(Slip, EncodesEscapesAndRoundTrips) {
    struct Case {
        Bytes packet;
        Bytes wire;
    };
    const Case cases[] = {
        {{0x01, 0x02}, {0xC0, 0x01, 0x02, 0xC0}},
        {{0xC0}, {0xC0, 0xDB, 0xDC, 0xC0}},
        {{0xDB}, {0xC0, 0xDB, 0xDD, 0xC0}},
        {{0xDB, 0xDC, 0xC0, 0xDD}, {0xC0, 0xDB, 0xDD, 0xDC, 0xDB, 0xDC, 0xDD, 0xC0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slip_encode(c.packet), c.wire);
        SlipDecoder dec;
        const auto frames = decode_all(c.wire, dec);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], c.packet);
    }
}

TEST(Slip, SkipsNoiseAndResynchronisesAfterBadFrames) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
        std::size_t errors;
    };
    Bytes too_long{0xC0};
    too_long.insert(too_long.end(), kMaxFrameSize + 10, 0x41);
    too_long.insert(too_long.end(), {0xC0, 0xC0, 0x07, 0xC0});
    const Case cases[] = {
        {"boot text between frames",
         {'h', 'i', '\r', '\n', 0xC0, 0x05, 0xC0, 'x', 0xC0, 0x06, 0xC0},
         {{0x05}, {0x06}},
         0},
        {"bad escape drops the frame", {0xC0, 0x01, 0xDB, 0x42, 0x02, 0xC0, 0xC0, 0x03, 0xC0}, {{0x03}}, 1},
        {"escape then END reopens", {0xC0, 0x01, 0xDB, 0xC0, 0x09, 0xC0}, {{0x09}}, 1},
        {"back-to-back ENDs", {0xC0, 0xC0, 0xC0, 0x0A, 0xC0}, {{0x0A}}, 0},
        {"over-long frame dropped", too_long, {{0x07}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlipDecoder dec;
        EXPECT_EQ(decode_all(c.stream, dec), c.frames);
        EXPECT_EQ(dec.errors(), c.errors);
    }
}

TEST(Slip, LargestDataBlockFits) {
    Bytes packet(kHeaderSize + 16 + 0x4000, 0xC0); // a stub flash block, every byte escaped
    SlipDecoder dec;
    const auto frames = decode_all(slip_encode(packet), dec);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], packet);
}

TEST(Packets, LayoutMatchesTheRawBaudSwitchPacket) {
    Request req;
    req.op = Command::WriteReg;
    req.checksum = 0x11223344;
    req.data = {0xAA, 0xBB};
    EXPECT_EQ(encode_request(req), (Bytes{0x00, 0x12, 0x02, 0x00, 0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB}));
    const Bytes status_ok{0x00, 0x00};
    EXPECT_EQ(encode_response(0x11, 0x5A50B001, status_ok),
              (Bytes{0x01, 0x11, 0x02, 0x00, 0x01, 0xB0, 0x50, 0x5A, 0x00, 0x00}));
}

TEST(Packets, ParseRejectsMalformedPackets) {
    const Bytes good{0x01, 0x26, 0x02, 0x00, 0, 0, 0, 0, 0x01, 0x07};
    auto r = parse_response(good);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok());
    EXPECT_EQ(r->status(), Status::InflateError);

    const Bytes bad[] = {
        {0x01, 0x26, 0x02, 0x00, 0, 0, 0},                // short header
        {0x00, 0x26, 0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00}, // request direction
        {0x01, 0x26, 0x03, 0x00, 0, 0, 0, 0, 0x00, 0x00}, // length says 3
        {0x01, 0x26, 0x01, 0x00, 0, 0, 0, 0, 0x00},       // no room for status
    };
    for (const auto& b : bad) EXPECT_FALSE(parse_response(b));
    EXPECT_FALSE(parse_request(Bytes{0x00, 0x10, 0x05, 0x00, 0, 0, 0, 0, 1}));
}

TEST(Packets, ChecksumIsZlibCrc32AndOnlyForDataBlocks) {
    const std::string check = "123456789";
    EXPECT_EQ(data_checksum(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
    EXPECT_TRUE(is_checksummed(Command::FlashDeflData));
    EXPECT_TRUE(is_checksummed(Command::MemData));
    EXPECT_FALSE(is_checksummed(Command::FlashBegin));
    EXPECT_EQ(sync_pattern().size(), kSyncPatternSize);
    EXPECT_EQ(command_name(0x24), "FlashDeflData");
    EXPECT_EQ(command_name(0x99), "op 0x99");
    EXPECT_EQ(status_text(Status::BadChecksum), "data checksum mismatch");
}

} // namespace
