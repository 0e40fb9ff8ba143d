/*
 * Turns requests and responses into flat little-endian packets and back, and wraps those packets
 * in SLIP frames for a byte stream. Outgoing data goes through an encode function and then
 * slip_encode; incoming bytes go one at a time into SlipDecoder::feed, and a finished frame goes
 * from take_frame to a parse function. The parsers return nullopt for a malformed packet instead
 * of throwing. Only the decoder keeps state between calls; the rest works on its arguments and
 * constant tables, which also supply the names used in messages.
 */
#include "link/protocol.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <zlib.h>

namespace zantool::protocol {

std::vector<std::uint8_t> sync_pattern() {
    // Filled at its full size first: growing a 4-byte vector trips GCC 12's
    // -Warray-bounds at -O3, a false report.
    constexpr std::array<std::uint8_t, 4> kHead{0x5A, 0x41, 0x4E, 0x10};
    std::vector<std::uint8_t> p(kSyncPatternSize, 0x55);
    std::copy(kHead.begin(), kHead.end(), p.begin());
    return p;
}

namespace {

// The size is written out, so a new command needs a higher count as well as a row. A count that is
// too high leaves a zeroed row, and command_name(0) would then return an empty name instead of "op
// 0x00".
constexpr std::array<std::pair<Command, std::string_view>, 23> kCommandNames{{
    {Command::Sync, "Sync"},
    {Command::ReadReg, "ReadReg"},
    {Command::WriteReg, "WriteReg"},
    {Command::ChangeBaud, "ChangeBaud"},
    {Command::SpiAttach, "SpiAttach"},
    {Command::SpiSetParams, "SpiSetParams"},
    {Command::SpiFlashCommand, "SpiFlashCommand"},
    {Command::FlashBegin, "FlashBegin"},
    {Command::FlashData, "FlashData"},
    {Command::FlashEnd, "FlashEnd"},
    {Command::FlashDeflBegin, "FlashDeflBegin"},
    {Command::FlashDeflData, "FlashDeflData"},
    {Command::FlashDeflEnd, "FlashDeflEnd"},
    {Command::FlashMd5, "FlashMd5"},
    {Command::EraseFlash, "EraseFlash"},
    {Command::EraseRegion, "EraseRegion"},
    {Command::ReadFlash, "ReadFlash"},
    {Command::MemBegin, "MemBegin"},
    {Command::MemData, "MemData"},
    {Command::MemEnd, "MemEnd"},
    {Command::GetSecurityInfo, "GetSecurityInfo"},
    {Command::FlashEncryptedData, "FlashEncryptedData"},
    {Command::ReadFlashSlow, "ReadFlashSlow"},
}};

constexpr std::array<std::pair<Status, std::string_view>, 11> kStatusTexts{{
    {Status::Ok, "ok"},
    {Status::BadFrame, "bad frame (length field disagrees)"},
    {Status::BadChecksum, "data checksum mismatch"},
    {Status::BadSequence, "block out of sequence"},
    {Status::NotBegun, "data block without a begin"},
    {Status::BadArgument, "bad argument"},
    {Status::Unsupported, "command not supported by this loader"},
    {Status::InflateError, "compressed data is corrupt"},
    {Status::FlashError, "flash refused the operation"},
    {Status::SecureRefused, "refused in secure download mode"},
    {Status::Busy, "busy"},
}};

std::string hex_code(const char* what, unsigned code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s 0x%02X", what, code);
    return buf;
}

} // namespace

std::string command_name(std::uint8_t op) {
    for (const auto& [c, name] : kCommandNames)
        if (static_cast<std::uint8_t>(c) == op) return std::string(name);
    return hex_code("op", op);
}

std::string status_text(Status status) {
    for (const auto& [s, text] : kStatusTexts)
        if (s == status) return std::string(text);
    return hex_code("status", static_cast<unsigned>(status));
}

bool is_checksummed(Command op) {
    return op == Command::FlashData || op == Command::FlashDeflData || op == Command::MemData ||
           op == Command::FlashEncryptedData;
}

// Starts from zlib's initial CRC value, so an empty payload gives 0.
std::uint32_t data_checksum(std::span<const std::uint8_t> payload) {
    uLong c = crc32(0L, Z_NULL, 0);
    // zlib takes a uInt length; blocks are far below 4 GiB.
    c = crc32(c, payload.data(), static_cast<uInt>(payload.size()));
    return static_cast<std::uint32_t>(c);
}

bool Response::ok() const { return data.size() >= kStatusSize && data[data.size() - 2] == 0; }

// The second-to-last byte decides success, and the last one is read only after a failure: a tail
// of 01 02 gives BadChecksum, while 00 05 gives Ok. Data too short to hold both bytes counts as
// BadFrame.
Status Response::status() const {
    if (data.size() < kStatusSize) return Status::BadFrame;
    if (data[data.size() - 2] == 0) return Status::Ok;
    return static_cast<Status>(data[data.size() - 1]);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must make sure that at + 1 lies inside the span, as the parsers
// do by testing for a full header first.
std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    // Each byte is widened to unsigned before the shift, because a plain byte promotes to signed
    // int and a top byte of 0x80 or more would reach the sign bit.
    return static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
           (static_cast<std::uint32_t>(in[at + 2]) << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
}

std::vector<std::uint8_t> encode_request(const Request& req) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + req.data.size());
    out.push_back(kDirRequest);
    out.push_back(static_cast<std::uint8_t>(req.op));
    // The length field has 16 bits, so data must stay below 65,536 bytes for the parser's length
    // test to hold.
    put_u16(out, static_cast<std::uint16_t>(req.data.size()));
    put_u32(out, req.checksum);
    out.insert(out.end(), req.data.begin(), req.data.end());
    return out;
}

// Adds no status bytes: data must already end with the two that parse_response demands.
std::vector<std::uint8_t> encode_response(std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + data.size());
    out.push_back(kDirResponse);
    out.push_back(op);
    put_u16(out, static_cast<std::uint16_t>(data.size()));
    put_u32(out, value);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Request> parse_request(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHeaderSize || packet[0] != kDirRequest) return std::nullopt;
    const std::size_t len = get_u16(packet, 2);
    if (packet.size() != kHeaderSize + len) return std::nullopt;
    Request r;
    // The cast accepts any byte, so op may match no enumerator. The checksum is only copied out
    // here, not compared with the data.
    r.op = static_cast<Command>(packet[1]);
    r.checksum = get_u32(packet, 4);
    r.data.assign(packet.begin() + kHeaderSize, packet.end());
    return r;
}

std::optional<Response> parse_response(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHeaderSize || packet[0] != kDirResponse) return std::nullopt;
    const std::size_t len = get_u16(packet, 2);
    // The length must match exactly, so trailing bytes are refused as well as missing ones.
    // Demanding room for the status bytes means that a parsed response always has a tail for ok()
    // and status() to read.
    if (packet.size() != kHeaderSize + len || len < kStatusSize) return std::nullopt;
    Response r;
    r.op = packet[1];
    r.value = get_u32(packet, 4);
    r.data.assign(packet.begin() + kHeaderSize, packet.end());
    return r;
}

std::vector<std::uint8_t> slip_encode(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> out;
    // Room for the two END bytes and about one escape per 32 bytes; with more escapes the vector
    // simply grows.
    out.reserve(packet.size() + packet.size() / 32 + 2);
    out.push_back(kSlipEnd);
    for (std::uint8_t b : packet) {
        // Both special bytes are replaced, so END never occurs inside a frame. A packet holding
        // the single byte C0 goes out as C0 DB DC C0.
        if (b == kSlipEnd) {
            out.push_back(kSlipEsc);
            out.push_back(kSlipEscEnd);
        } else if (b == kSlipEsc) {
            out.push_back(kSlipEsc);
            out.push_back(kSlipEscEsc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kSlipEnd);
    return out;
}

// Drops a partial frame and an uncollected one, but leaves the error count running.
void SlipDecoder::reset() {
    st_ = St::Idle;
    cur_.clear();
    done_.clear();
    have_done_ = false;
}

bool SlipDecoder::feed(std::uint8_t byte) {
    switch (st_) {
        case St::Idle:
            // Garbage between frames (boot text, line noise) is skipped.
            if (byte == kSlipEnd) {
                cur_.clear();
                st_ = St::InFrame;
            }
            return false;
        case St::Discard:
            if (byte == kSlipEnd) {
                cur_.clear();
                st_ = St::InFrame;
            }
            return false;
        case St::InFrame:
            if (byte == kSlipEnd) {
                // This also matters after a dropped frame: the END that closes the bad frame
                // already opens a new one, so the next frame's own opening END arrives here with
                // nothing collected and must not count as an empty frame.
                if (cur_.empty()) return false; // back-to-back END bytes: the second opens the frame
                // A frame that was not taken yet is replaced here, so call take_frame each time
                // feed returns true. The swap leaves the older bytes in cur_, hence the clear.
                done_.swap(cur_);
                cur_.clear();
                have_done_ = true;
                st_ = St::Idle;
                return true;
            }
            if (byte == kSlipEsc) {
                st_ = St::Escape;
                return false;
            }
            break;
        case St::Escape:
            if (byte == kSlipEscEnd) {
                // The restored byte goes straight to the append below and skips the END test, so
                // an escaped C0 is stored as data and does not close the frame.
                byte = kSlipEnd;
            } else if (byte == kSlipEscEsc) {
                byte = kSlipEsc;
            } else {
                ++errors_;
                cur_.clear();
                // An END after the escape byte is itself the resynchronising point, so collecting
                // restarts at once; after any other byte the rest of the frame is skipped up to
                // the next END.
                st_ = byte == kSlipEnd ? St::InFrame : St::Discard;
                return false;
            }
            st_ = St::InFrame;
            break;
    }
    // Counts decoded bytes, so escapes do not use up the limit. A frame of exactly kMaxFrameSize
    // bytes still passes; one more data byte drops it.
    if (cur_.size() >= kMaxFrameSize) {
        ++errors_;
        cur_.clear();
        st_ = St::Discard;
        return false;
    }
    cur_.push_back(byte);
    return false;
}

// Moves the frame out by swapping, without a copy, and leaves done_ empty, so a second call before
// the next complete frame returns an empty vector.
std::vector<std::uint8_t> SlipDecoder::take_frame() {
    have_done_ = false;
    std::vector<std::uint8_t> f;
    f.swap(done_);
    return f;
}

} // namespace zantool::protocol
