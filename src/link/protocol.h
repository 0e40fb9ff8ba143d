// Wire protocol shared by the link library and the virtual chip: SLIP framing,
// packet layout, command codes and status codes. docs/protocol.md is the
// readable form of this file; keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zantool::protocol {

// SLIP (RFC 1055) framing bytes.
inline constexpr std::uint8_t kSlipEnd = 0xC0;
inline constexpr std::uint8_t kSlipEsc = 0xDB;
inline constexpr std::uint8_t kSlipEscEnd = 0xDC;
inline constexpr std::uint8_t kSlipEscEsc = 0xDD;

// A decoded frame longer than this is garbage (or an attack on our buffers):
// the decoder drops it and resynchronises at the next END byte. The largest
// legitimate packet is a flash/memory data block of 16 KiB plus headers.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 + 64;

// Packet direction byte (first byte of every packet).
inline constexpr std::uint8_t kDirRequest = 0x00;
inline constexpr std::uint8_t kDirResponse = 0x01;

// Request:  dir(0) op len:u16le checksum:u32le data[len]
// Response: dir(1) op len:u16le value:u32le data[len]; data ends with two status bytes.
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kStatusSize = 2;

enum class Command : std::uint8_t {
    Sync = 0x10,         // data: kSyncPattern; answered several times by the ROM
    ReadReg = 0x11,      // data: addr:u32; value = register
    WriteReg = 0x12,     // data: addr, value, mask, delay_us (u32 each)
    ChangeBaud = 0x13,   // data: new_baud, old_baud (u32 each); stub and newer ROMs only
    SpiAttach = 0x14,    // data: pins:u32 (0 = default pins), reserved:u32
    SpiSetParams = 0x15, // data: id, total_size, block, sector, page, status_mask (u32 each)
    SpiFlashCommand =
        0x16, // data: cmd:u8 rx_bits:u8 tx_len:u16 address_len:u8 pad[3] address:u32 tx[tx_len]; data = rx bytes
    FlashBegin = 0x20,         // data: erase_size, num_blocks, block_size, offset (u32 each)
    FlashData = 0x21,          // data: len, seq, 0, 0 (u32 each), payload; checksum = CRC-32 of payload
    FlashEnd = 0x22,           // data: reboot:u32 (0 = stay in the loader)
    FlashDeflBegin = 0x23,     // data: raw_size, num_blocks, block_size, offset (u32 each)
    FlashDeflData = 0x24,      // data as FlashData, payload is a slice of one zlib stream
    FlashDeflEnd = 0x25,       // data: reboot:u32
    FlashMd5 = 0x26,           // data: offset, size, 0, 0 (u32 each); data = 16 raw digest bytes
    EraseFlash = 0x27,         // whole chip; stub only
    EraseRegion = 0x28,        // data: offset, size (u32 each, sector aligned); stub only
    ReadFlash = 0x29,          // data: offset, size, packet_size, max_in_flight; then data frames + 16-byte MD5
    MemBegin = 0x30,           // data: size, num_blocks, block_size, offset (u32 each)
    MemData = 0x31,            // data as FlashData; checksum = CRC-32 of payload
    MemEnd = 0x32,             // data: execute:u32, entry:u32
    GetSecurityInfo = 0x40,    // data = flags:u32, crypt_cnt:u8, key_purposes[7], chip_id:u32
    FlashEncryptedData = 0x41, // as FlashData, payload written through the flash-encryption engine
    ReadFlashSlow = 0x42,      // ROM read: data: offset, size (u32, size <= 64); data = bytes
};

// Pattern carried by Sync: "ZAN" and the Sync op (0x5A 0x41 0x4E 0x10), then
// 32 x 0x55, whose alternating bits let a ROM measure the host's baud.
inline constexpr std::size_t kSyncPatternSize = 36;
std::vector<std::uint8_t> sync_pattern();

// Second status byte when the first is non-zero (failure).
enum class Status : std::uint8_t {
    Ok = 0x00,
    BadFrame = 0x01,      // length field disagrees with the frame
    BadChecksum = 0x02,   // data block checksum mismatch
    BadSequence = 0x03,   // block sequence number not the one expected
    NotBegun = 0x04,      // data block without a begin
    BadArgument = 0x05,   // range past the flash end, misaligned, ...
    Unsupported = 0x06,   // command not known to this loader (ROM without it)
    InflateError = 0x07,  // compressed stream is corrupt
    FlashError = 0x08,    // the flash refused the operation (write-protected, ...)
    SecureRefused = 0x09, // refused in secure download mode
    Busy = 0x0A,
};

// The stub loader announces itself with this frame right after MemEnd(execute).
inline constexpr std::string_view kStubGreeting = "QBSTUB1";

// Only data-carrying commands are checksummed; all other requests send 0.
bool is_checksummed(Command op);
std::uint32_t data_checksum(std::span<const std::uint8_t> payload);

struct Request {
    Command op{};
    std::uint32_t checksum = 0;
    std::vector<std::uint8_t> data;
};

struct Response {
    std::uint8_t op = 0;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> data; // including the two trailing status bytes
    bool ok() const;
    Status status() const;
};

// Packet <-> bytes (no framing).
std::vector<std::uint8_t> encode_request(const Request& req);
std::vector<std::uint8_t> encode_response(std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data);
std::optional<Request> parse_request(std::span<const std::uint8_t> packet);
std::optional<Response> parse_response(std::span<const std::uint8_t> packet);

// SLIP
std::vector<std::uint8_t> slip_encode(std::span<const std::uint8_t> packet);

// Incremental SLIP decoder: feed bytes as they arrive, collect whole frames.
// Bytes outside a frame are skipped; a bad escape or an over-long frame drops
// that frame and counts an error, and decoding resumes at the next END.
class SlipDecoder {
public:
    // Returns true when a complete frame is available through take_frame().
    bool feed(std::uint8_t byte);
    std::vector<std::uint8_t> take_frame();
    std::size_t errors() const { return errors_; }
    void reset();

private:
    enum class St { Idle, InFrame, Escape, Discard };
    St st_ = St::Idle;
    std::vector<std::uint8_t> cur_;
    std::vector<std::uint8_t> done_;
    bool have_done_ = false;
    std::size_t errors_ = 0;
};

// Names for messages and logs: "FlashDeflData", "checksum mismatch", ...
// Unknown codes give "op 0xNN" / "status 0xNN".
std::string command_name(std::uint8_t op);
std::string status_text(Status status);

// Little-endian helpers
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at);
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at);

} // namespace zantool::protocol
