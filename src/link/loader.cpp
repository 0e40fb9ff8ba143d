/*
 * Carries out boot-loader operations over one serial channel: flash set-up, writing, erasing,
 * reading back, register access and chip identity. A typical method packs its parameters into
 * 32-bit words, sends them with exchange() and decodes the answer, under a time-out fitted to the
 * command. A write must start with one of the begin methods, which store the offset, block size
 * and encryption mode that the block methods use later. Some operations depend on whether the stub
 * or the ROM is running: reading and digests have a slower way for the ROM, while erasing throws
 * before anything is sent.
 */
#include "link/loader.h"

#include "link/timeouts.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace zantool {

namespace {

using protocol::Command;
using protocol::Status;

// The class constants repeat values of link/timeouts.h; a change to only one of the two stops the
// build here.
static_assert(Loader::DEFAULT_TIMEOUT == timeouts::kDefault.count());
static_assert(Loader::ERASE_WRITE_TIMEOUT_PER_MB == timeouts::kEraseWritePerMb);
static_assert(Loader::MD5_TIMEOUT_PER_MB == timeouts::kMd5PerMb);
static_assert(Loader::CHIP_ERASE_TIMEOUT == timeouts::kChipErase.count());

Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes out;
    out.reserve(ws.size() * 4);
    for (std::uint32_t w : ws) protocol::put_u32(out, w);
    return out;
}

// SPI flash commands of docs/protocol.md.
constexpr std::uint8_t kFlashReadId = 0x9F;
constexpr std::uint8_t kFlashReadSfdp = 0x5A;
// Each status byte has a read command of its own; the index is the byte's position in the result
// of read_status().
constexpr std::array<std::uint8_t, 3> kFlashReadStatus{0x05, 0x35, 0x15};

constexpr Seconds kHardResetPulse{0.1};

} // namespace

// ---- small types --------------------------------------------------------------

bool SecurityInfo::secure_boot_enabled() const { return (flags & 0x1) != 0; }
bool SecurityInfo::flash_encryption_enabled() const { return (flags & 0x2) != 0; }

// ---- construction -------------------------------------------------------------

Loader::Loader(std::unique_ptr<serial::Transport> port) : channel_(std::move(port)) {}

Loader::~Loader() = default;

// Call this before the first exchange of a stub-only operation, so that the ROM never receives a
// command it lacks.
void Loader::require_stub(std::string_view what) const {
    if (!IS_STUB())
        throw NotImplementedInROMError(std::string(what) + " needs the stub loader; the " + std::string(CHIP_NAME()) +
                                       " ROM lacks it");
}

Seconds Loader::timeout_per_mb(double per_mb, std::uint64_t size) { return timeouts::per_mb(per_mb, size); }

// ---- raw packets ------------------------------------------------------------------

Bytes Loader::read(Seconds timeout) { return channel_.read_packet(timeout); }

std::pair<std::uint32_t, Bytes> Loader::command(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t chk,
                                                Seconds timeout) {
    Answer a = exchange(static_cast<Command>(op), data, chk, timeout);
    return {a.value, std::move(a.data)};
}

std::unique_ptr<Loader> Loader::run_stub() { throw FatalError("this loader cannot start a stub"); }

void Loader::change_baud(std::uint32_t) { throw NotImplementedInROMError("this loader cannot change its baud rate"); }

// ---- flash set-up --------------------------------------------------------------------

std::uint32_t Loader::FLASH_SECTOR_SIZE() const { return 4096; }

void Loader::flash_set_parameters(std::uint32_t size) {
    exchange(Command::SpiSetParams, words({0, size, 64 * 1024, 4 * 1024, 256, 0xFFFF}), 0, timeouts::kDefault,
             "flash size " + std::to_string(size));
}

void Loader::flash_spi_attach(std::uint32_t value) {
    exchange(Command::SpiAttach, words({value, 0}), 0, timeouts::kDefault, "pins " + hex32(value));
}

// Each pin is compared with the ones before it, so every pair is tested once. Run this before
// pins_to_attach_value(), which cuts a pin to six bits without complaint: 64 would turn into pin
// 0.
void Loader::check_spi_connection(const std::array<int, 5>& pins) const {
    static constexpr std::array<const char*, 5> kNames{"CLK", "Q", "D", "HD", "CS"};
    constexpr int kMaxPin = 63; // six bits per pin in the attach word
    for (std::size_t i = 0; i < pins.size(); ++i) {
        if (pins[i] < 0 || pins[i] > kMaxPin)
            throw FatalError(std::string("SPI pin ") + kNames[i] + " = " + std::to_string(pins[i]) +
                             " is out of range 0-" + std::to_string(kMaxPin));
        for (std::size_t j = 0; j < i; ++j)
            if (pins[i] == pins[j])
                throw FatalError(std::string("SPI pins ") + kNames[j] + " and " + kNames[i] + " are both " +
                                 std::to_string(pins[i]));
    }
}

// Packs five six-bit fields into one word. CLK 1, Q 2, D 3, HD 4, CS 5 give 0x1 | 0x80 | 0x3000 |
// 0x4000000 | 0x140000 = 0x04143081.
std::uint32_t Loader::pins_to_attach_value(const std::array<int, 5>& pins) {
    // Pins arrive as CLK, Q, D, HD, CS; the attach word puts HD above CS.
    constexpr std::array<int, 5> kShift{0, 6, 12, 24, 18};
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < pins.size(); ++i) v |= (static_cast<std::uint32_t>(pins[i]) & 0x3F) << kShift[i];
    return v;
}

namespace {

// Builds a 12-byte header followed by the bytes to send: command, bits to read, 16-bit send count,
// address length (3 or 0), three zero bytes and the 32-bit address. The address field is present
// even when its length is 0, so the sent bytes start at the same place either way.
Bytes spi_command_packet(std::uint8_t cmd, int read_bits, std::span<const std::uint8_t> tx, bool with_address,
                         std::uint32_t address) {
    if (read_bits < 0 || read_bits > 32 * 8)
        throw FatalError("SPI flash command 0x" + to_hex(std::span(&cmd, 1)) + ": cannot read " +
                         std::to_string(read_bits) + " bits");
    if (tx.size() > 64) throw FatalError("SPI flash command: at most 64 bytes can be sent");
    Bytes d;
    d.push_back(cmd);
    d.push_back(static_cast<std::uint8_t>(read_bits));
    protocol::put_u16(d, static_cast<std::uint16_t>(tx.size()));
    d.push_back(with_address ? 3 : 0);
    d.insert(d.end(), 3, 0);
    protocol::put_u32(d, address);
    d.insert(d.end(), tx.begin(), tx.end());
    return d;
}

// Takes up to four bytes, lowest first: EF 40 18 becomes 0x1840EF. Missing bytes count as zero, so
// an empty answer yields 0 rather than an error.
std::uint32_t first_word(const Bytes& data) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(data.size(), 4); ++i)
        v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return v;
}

} // namespace

// Only the first four answer bytes come back, however many bits were asked for.
std::uint32_t Loader::run_spiflash_command(std::uint8_t cmd, std::span<const std::uint8_t> tx, int read_bits) {
    const Answer a = exchange(Command::SpiFlashCommand, spi_command_packet(cmd, read_bits, tx, false, 0), 0,
                              timeouts::kDefault, "flash command 0x" + to_hex(std::span(&cmd, 1)));
    return first_word(a.data);
}

// The first byte the flash sends ends up in bits 7-0. The mask drops a fourth byte, which the
// answer may carry beyond the 24 bits asked for.
std::uint32_t Loader::flash_id() { return run_spiflash_command(kFlashReadId, {}, 24) & 0xFFFFFF; }

std::uint32_t Loader::read_status(int num_bytes) {
    if (num_bytes < 1 || num_bytes > 3)
        throw FatalError("read_status: 1 to 3 status bytes, not " + std::to_string(num_bytes));
    std::uint32_t status = 0;
    // Byte i lands at bit 8 * i: answers of 0x00 and then 0x02 give 0x0200. The mask keeps surplus
    // answer bytes from spilling into the neighbouring positions.
    for (int i = 0; i < num_bytes; ++i)
        status |= (run_spiflash_command(kFlashReadStatus[static_cast<std::size_t>(i)], {}, 8) & 0xFF) << (8 * i);
    return status;
}

std::uint32_t Loader::read_spiflash_sfdp(std::uint32_t addr, int read_bits) {
    if (read_bits < 1 || read_bits > 32)
        throw FatalError("read_spiflash_sfdp: 1 to 32 bits, not " + std::to_string(read_bits));
    const Answer a = exchange(Command::SpiFlashCommand, spi_command_packet(kFlashReadSfdp, read_bits, {}, true, addr),
                              0, timeouts::kDefault, "SFDP at " + hex32(addr));
    std::uint32_t v = first_word(a.data);
    // A full 32-bit read skips the mask, because shifting a 32-bit value by 32 is undefined in
    // C++. For 8 bits the mask is 0xFF.
    if (read_bits < 32) v &= (1u << read_bits) - 1;
    return v;
}

// ---- registers and identity --------------------------------------------------------------

std::uint32_t Loader::read_reg(std::uint32_t addr) {
    return exchange(Command::ReadReg, words({addr}), 0, timeouts::kDefault, "register " + hex32(addr)).value;
}

void Loader::write_reg(std::uint32_t addr, std::uint32_t value, std::uint32_t mask, std::uint32_t delay_us) {
    // The requested delay is added to the time-out, so a delay of 2,000,000 microseconds allows
    // two seconds more than the default.
    const Seconds budget = timeouts::kDefault + Seconds{delay_us / 1e6};
    exchange(Command::WriteReg, words({addr, value, mask, delay_us}), 0, budget, "register " + hex32(addr));
}

std::array<std::uint8_t, 6> Loader::read_mac(std::string_view which) {
    if (which != "BASE_MAC") throw FatalError("read_mac: unknown MAC \"" + std::string(which) + "\" (only BASE_MAC)");
    const std::uint32_t lo = read_reg(MAC_EFUSE_REG());
    const std::uint32_t hi = read_reg(MAC_EFUSE_REG() + 4);
    // The second register holds the first two address bytes in its low half; its upper half is
    // dropped. With hi = 0x0000A1B2 and lo = 0xC3D4E5F6 the loop below writes A1 B2 C3 D4 E5 F6,
    // highest byte first.
    const std::uint64_t mac = (static_cast<std::uint64_t>(hi & 0xFFFF) << 32) | lo;
    std::array<std::uint8_t, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(mac >> (8 * (5 - i)));
    return out;
}

SecurityInfo Loader::get_security_info() {
    if (chip().first_generation())
        throw NotImplementedInROMError("GetSecurityInfo: the " + std::string(CHIP_NAME()) + " does not have it");
    Answer a;
    try {
        a = exchange(Command::GetSecurityInfo, {}, 0, timeouts::kDefault);
    } catch (const CommandFailedError& e) {
        // A chip that rejects the command raises the same error type as the first-generation check
        // above, so a caller has one case to handle. Other failures pass through unchanged.
        if (e.status() == Status::Unsupported) throw NotImplementedInROMError(e.what());
        throw;
    }
    // The fixed offsets read below end at byte 15: flags in 0-3, the count in 4, key purposes in
    // 5-11 and the chip id in 12-15. A longer answer is accepted and its rest ignored.
    if (a.data.size() < 16)
        throw FatalError("GetSecurityInfo: answer of " + std::to_string(a.data.size()) + " bytes, expected 16" +
                         where({}));
    SecurityInfo info;
    info.flags = protocol::get_u32(a.data, 0);
    info.flash_crypt_cnt = a.data[4];
    std::copy_n(a.data.begin() + 5, 7, info.key_purposes.begin());
    info.chip_id = protocol::get_u32(a.data, 12);
    return info;
}

// Works the crystal out from the UART divider the chip is using and the port's baud rate, then
// takes the nominal value in MHz. The result is only meaningful while the port's rate is the one
// the divider was set for.
std::uint32_t Loader::get_crystal_freq() {
    const RegisterField& div = chip().family->uart_divider;
    return nominal_crystal_mhz(crystal_from_divider(port().baud(), div.extract(read_reg(div.addr))));
}

double Loader::crystal_hz() {
    const RegisterField& div = chip().family->uart_divider;
    const double hz = crystal_from_divider(port().baud(), div.extract(read_reg(div.addr)));
    // The chip family decides whether the computed frequency is used as it is or first brought to
    // its nominal MHz value, which removes the small error of the divider.
    switch (chip().family->crystal_rule) {
        case CrystalRule::ExactHz:
            return hz;
        case CrystalRule::NominalMhz:
            return nominal_crystal_mhz(hz) * 1e6;
    }
    return hz;
}

std::string Loader::get_chip_description() {
    std::string d(CHIP_NAME());
    if (secure_download_mode) d += " (secure download mode)";
    return d;
}

// ---- flash writing -------------------------------------------------------------------------

// Both begins erase `erase_size` bytes at `offset`; the block count is of what travels.
std::uint32_t Loader::begin_write(Command op, std::uint32_t erase_size, std::uint32_t sent_size, std::uint32_t offset,
                                  bool encrypted) {
    const std::uint32_t block = FLASH_WRITE_SIZE();
    // A partly filled last block counts as a whole one: 0x9000 bytes in blocks of 0x4000 make 3.
    const auto blocks = static_cast<std::uint32_t>(div_roundup(sent_size, block));
    channel_.settle();
    // The time-out follows the erase size, not the sent size, since a small compressed stream can
    // unpack to, and so erase, a large area.
    channel_.pipeline(op, words({erase_size, blocks, block, offset}), 0, timeouts::for_command(op, erase_size),
                      "at " + hex32(offset), IS_STUB());
    // Stored only after the begin command went out without an exception. flash_block() takes its
    // default encryption mode from here, and the error texts of the block methods take their
    // addresses.
    write_offset_ = offset;
    write_block_ = block;
    encrypted_write_ = encrypted;
    return blocks;
}

// Uncompressed data takes as much flash as it takes on the line, so one size serves for both the
// erase and the block count.
std::uint32_t Loader::flash_begin(std::uint32_t size, std::uint32_t offset, bool begin_rom_encrypted) {
    return begin_write(Command::FlashBegin, size, size, offset, begin_rom_encrypted);
}

void Loader::flash_block(std::span<const std::uint8_t> data, std::uint32_t seq) {
    flash_block(data, seq, encrypted_write_);
}

void Loader::flash_block(std::span<const std::uint8_t> data, std::uint32_t seq, bool encrypted) {
    // Checked before sending, and not padded here: with an alignment of 16, a block of 40 bytes
    // throws while one of 48 goes out. pad_to() can bring a block to the right length.
    if (encrypted && data.size() % FLASH_ENCRYPTED_WRITE_ALIGN() != 0)
        throw FatalError("encrypted block of " + std::to_string(data.size()) + " bytes is not a multiple of " +
                         std::to_string(FLASH_ENCRYPTED_WRITE_ALIGN()));
    const Command op = encrypted ? Command::FlashEncryptedData : Command::FlashData;
    // The address serves the error text only; the chip gets the sequence number. Block 2 of a
    // write at 0x10000 with 0x4000-byte blocks is reported at 0x18000.
    send_block(op, data, seq, timeouts::for_command(op, data.size()),
               "block " + std::to_string(seq) + " at " + hex32(write_offset_ + seq * write_block_));
}

void Loader::flash_encrypt_block(std::span<const std::uint8_t> data, std::uint32_t seq) {
    flash_block(data, seq, true);
}

void Loader::flash_finish(bool reboot) {
    exchange(Command::FlashEnd, words({reboot ? 1u : 0u}), 0, timeouts::kDefault);
}

// Erases for the unpacked size but counts blocks of the compressed one, as those are what travels.
std::uint32_t Loader::flash_defl_begin(std::uint32_t raw_size, std::uint32_t compressed_size, std::uint32_t offset) {
    return begin_write(Command::FlashDeflBegin, raw_size, compressed_size, offset, false);
}

std::uint32_t Loader::flash_defl_begin(std::uint32_t raw_size, std::uint32_t compressed_size, std::uint32_t offset,
                                       bool encrypted_write) {
    if (encrypted_write) throw FatalError("the chip cannot encrypt a compressed write; write uncompressed");
    return flash_defl_begin(raw_size, compressed_size, offset);
}

// A short caller time-out is raised to the default. The error text names the start of the write,
// because a position in the compressed stream does not tell which flash address it unpacks to.
void Loader::flash_defl_block(std::span<const std::uint8_t> data, std::uint32_t seq, Seconds timeout) {
    send_block(Command::FlashDeflData, data, seq, timeouts::at_least(timeout, timeouts::kDefault),
               "compressed block " + std::to_string(seq) + " of the write at " + hex32(write_offset_));
}

void Loader::flash_defl_finish(bool reboot) {
    exchange(Command::FlashDeflEnd, words({reboot ? 1u : 0u}), 0, timeouts::kDefault);
}

std::string Loader::flash_md5sum(std::uint32_t offset, std::uint32_t size) {
    const std::string ctx = "over " + std::to_string(size) + " bytes at " + hex32(offset);
    Answer a;
    try {
        a = exchange(Command::FlashMd5, words({offset, size, 0, 0}), 0,
                     timeouts::at_least(timeouts::for_command(Command::FlashMd5, size), read_timeout()), ctx);
    } catch (const CommandFailedError& e) {
        // Only a ROM that reports the command as unsupported gets the fallback. With the stub, or
        // on any other failure status, the error goes to the caller.
        if (e.status() != Status::Unsupported || IS_STUB()) throw;
        // The first-generation ROM has no digest command: read back and
        // digest here (slow, 64 bytes a packet).
        return md5_hex(read_flash(offset, size));
    }
    if (a.data.size() < 16)
        throw FatalError("FlashMd5 answer of " + std::to_string(a.data.size()) + " bytes " + ctx + where({}));
    return to_hex(std::span(a.data).first(16));
}

void Loader::erase_flash() {
    require_stub("erase_flash");
    exchange(Command::EraseFlash, {}, 0, timeouts::for_command(Command::EraseFlash, 0), "whole chip");
}

void Loader::erase_region(std::uint32_t offset, std::uint32_t size) {
    require_stub("erase_region");
    // Both values must fall on sector borders: with 4096-byte sectors, a size of 0x1800 is refused
    // rather than rounded.
    if (offset % FLASH_SECTOR_SIZE() != 0 || size % FLASH_SECTOR_SIZE() != 0)
        throw FatalError("erase_region: offset " + hex32(offset) + " and size " + hex32(size) +
                         " must be multiples of the sector size");
    exchange(Command::EraseRegion, words({offset, size}), 0, timeouts::for_command(Command::EraseRegion, size),
             "at " + hex32(offset));
}

// The ROM is asked for one small chunk at a time, and that data is not checked against a digest.
// The stub streams packets, which are acknowledged one by one and verified at the end. If
// `progress` returns false, the bytes read so far are returned without an error, so such a caller
// must compare the length with `size`.
Bytes Loader::read_flash(std::uint32_t offset, std::uint32_t size,
                         const std::function<bool(std::size_t, std::size_t)>& progress) {
    Bytes out;
    out.reserve(size);
    if (!IS_STUB()) {
        while (out.size() < size) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(timeouts::kSlowReadChunk, size - out.size()));
            const std::uint32_t at = offset + static_cast<std::uint32_t>(out.size());
            const Answer a = exchange(Command::ReadFlashSlow, words({at, n}), 0, timeouts::kDefault, "at " + hex32(at));
            // A short answer would shift everything after it, so it ends the read; surplus bytes
            // are left out by the insert below.
            if (a.data.size() < n)
                throw FatalError("ReadFlashSlow returned " + std::to_string(a.data.size()) + " of " +
                                 std::to_string(n) + " bytes at " + hex32(at) + where({}));
            out.insert(out.end(), a.data.begin(), a.data.begin() + n);
            if (progress && !progress(out.size(), size)) break;
        }
        return out;
    }

    constexpr std::uint32_t kPacket = 0x1000;
    constexpr std::uint32_t kInFlight = 64;
    exchange(Command::ReadFlash, words({offset, size, kPacket, kInFlight}), 0, timeouts::kDefault,
             "at " + hex32(offset));
    // Every frame gets a fresh deadline, so the total time may grow with the size. SLIP can double
    // a byte by escaping it: 4096 bytes may need over 8192 on the line, about 0.7 s at 115200 baud
    // with ten bits a byte.
    const Seconds frame_budget = timeouts::at_least(timeouts::kDefault, read_timeout());
    while (out.size() < size) {
        auto frame = channel_.frames().next(
            port(), timeouts::deadline_after(frame_budget +
                                             timeouts::wire_time(timeouts::slip_worst_case(kPacket), port().baud())));
        if (!frame)
            throw TimeoutError("Timed out reading flash at " + hex32(offset + static_cast<std::uint32_t>(out.size())) +
                               where({}));
        // Tested before the append, so `out` never grows past `size` and the subtraction in the
        // loop cannot wrap.
        if (frame->size() > size - out.size())
            throw FatalError("Read flash: the chip sent " + std::to_string(frame->size()) + " bytes where " +
                             std::to_string(size - out.size()) + " remained" + where({}));
        out.insert(out.end(), frame->begin(), frame->end());
        Bytes ack;
        // The acknowledgement carries the running total, not the length of this frame: after two
        // full packets it is 0x2000.
        protocol::put_u32(ack, static_cast<std::uint32_t>(out.size()));
        channel_.write_packet(ack);
        if (progress && !progress(out.size(), size)) {
            // The stub goes on sending what it has in flight; let it run
            // dry so that the next command starts on a quiet line.
            while (channel_.frames().next(port(), timeouts::deadline_after(timeouts::kDrainQuiet * 4))) {}
            // Leaves before the digest step, so the partial data of a cancelled read is
            // unverified.
            return out;
        }
    }
    // After the data the stub sends one more frame, the 16 raw bytes of the MD5. It is read for a
    // size of 0 too, where the loop above does not run.
    auto digest = channel_.frames().next(port(), timeouts::deadline_after(frame_budget));
    if (!digest || digest->size() != 16)
        throw FatalError("Read flash: no digest after the data at " + hex32(offset) + where({}));
    if (to_hex(*digest) != md5_hex(out))
        throw FatalError("Read flash: the data read at " + hex32(offset) + " does not match the chip's MD5" +
                         where({}));
    return out;
}

void Loader::hard_reset() {
    // Outstanding commands are settled first, since the reset would cut off answers that are still
    // due.
    settle_pending();
    play_reset(port(), reset_into_firmware(kHardResetPulse));
}

// ---- utilities -----------------------------------------------------------------------------

Bytes pad_to(Bytes data, std::size_t alignment, std::uint8_t pad) {
    // The first test also keeps an alignment of 0 away from the modulo. Ten bytes aligned to 4
    // grow by 4 - 2 = 2 to twelve; an exact multiple stays as it is.
    if (alignment > 1 && data.size() % alignment != 0)
        data.resize(data.size() + alignment - data.size() % alignment, pad);
    return data;
}

std::uint64_t flash_size_bytes(std::string_view text) {
    std::string t(text);
    // Makes "4mb" and "4MB" equal. The unsigned char parameter matters, because toupper() is
    // undefined for negative values other than EOF.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::uint64_t unit = 0;
    if (t.size() > 2 && t.ends_with("MB"))
        unit = 1024 * 1024;
    else if (t.size() > 2 && t.ends_with("KB"))
        unit = 1024;
    // Without a known unit the number stays empty and is rejected below. The limit of five digits
    // keeps both stoull() and the multiplication far from overflow. "512KB" gives 512 * 1024 =
    // 524288.
    const std::string num = unit ? t.substr(0, t.size() - 2) : std::string{};
    if (unit == 0 || num.empty() || num.size() > 5 ||
        !std::all_of(num.begin(), num.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        throw FatalError("Unknown flash size \"" + std::string(text) + "\" (e.g. \"4MB\", \"512KB\")");
    return std::stoull(num) * unit;
}

} // namespace zantool
