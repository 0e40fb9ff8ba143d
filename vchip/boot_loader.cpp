/*
 * Plays the chip's side of the serial download protocol, first as the ROM loader and, after an
 * accepted upload, as the stub. serve() takes one request, lets dispatch() act on the board, and
 * then sends the answer; a baud change or the stub's greeting follows that answer. Flash writes
 * and memory uploads are sessions kept in flash_ and mem_: a begin command resets the session, and
 * data blocks must then come in sequence. The stub_ flag decides the size limits, the commands
 * offered and whether erasing is done up front or along with the data. Time for flash work is
 * charged through spend().
 */
#include "boot_loader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace vchip {

namespace proto = zantool::protocol;

namespace {

// The block limits for flash writes: 1 KiB for the ROM and 16 KiB for the stub. The stub's limit
// also caps memory upload blocks and ReadFlash packets.
constexpr std::uint32_t kRomWriteSize = 0x400;
constexpr std::uint32_t kStubWriteSize = 0x4000;
constexpr std::uint32_t kRamSize = 512 * 1024; // what a memory upload may fill
constexpr std::uint32_t kReadSlowMax = 64;
// Compared with the receive length in bytes, after the request's bit count has been rounded up.
constexpr std::size_t kSpiMaxRx = 64;
// The flash-encryption engine works on whole units; deflated output is held
// back until a unit is complete. Every unit size in use divides 4 KiB.
constexpr std::uint32_t kCryptUnit = 4096;
constexpr std::string_view kStubMagic = "QBSTUB01";
// Eight bytes of magic text, then three words: chip magic at 8, body length at 12 and checksum at
// 16. The body starts at byte 20.
constexpr std::size_t kStubHeader = 8 + 4 + 4 + 4;
// The stub's first words go out this long after it was started.
constexpr auto kStubStartTime = std::chrono::milliseconds(10);
// ReadFlash: how long the stub waits for the host to acknowledge a frame.
constexpr auto kReadFlashAckWait = std::chrono::seconds(3);

std::array<std::uint8_t, 16> md5_of(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 16> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

// Counts in words, so word 3 is bytes 12 to 15. The caller has to check the length first, as
// dispatch() does with need().
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t word) { return proto::get_u32(d, word * 4); }

} // namespace

BootLoader::BootLoader(Board& board, Uart& uart, Faults& faults, double crystal_hz, FlashTiming timing)
    : board_(board), uart_(uart), faults_(faults), crystal_hz_(crystal_hz), timing_(timing) {
    // The slow-erase setting replaces the caller's timing. A block is charged as much as all its
    // sectors together, so block erases bring no gain: with 16 sectors to a block, 100 ms a sector
    // gives 1600 ms a block.
    if (const auto ms = faults_.slow_erase_ms()) {
        timing_.sector_erase = std::chrono::milliseconds(*ms);
        timing_.block_erase = std::chrono::milliseconds(*ms * (NorFlash::kBlockSize / NorFlash::kSectorSize));
    }
}

// Returns to the ROM state. Open sessions go with whatever they still held, including inflated
// bytes not yet programmed, while the board's flash and eFuses are left alone. work_until_ needs
// no reset because serve() sets it for each request.
void BootLoader::reset() {
    stub_ = false;
    stub_started_ = false;
    flash_ = FlashSession{};
    mem_ = MemSession{};
    divider_high_bits_ = 0;
}

// The work of one command runs on its own clock, started when the command
// is taken up: a sleep that the host's scheduler ends late is made up by the
// command's next piece of work, as a real flash would have gone on working.
// Without it a loaded machine adds its wake-up delays to every page.
void BootLoader::spend(double microseconds) {
    // Adds to the planned end, not to the present time. With two pieces of 1000 us, a first sleep
    // that ends at 1300 us leaves a second one of 700 us, and the command still ends at 2000 us.
    work_until_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(microseconds));
    const auto now = Clock::now();
    if (work_until_ > now) uart_.sleep_for(work_until_ - now);
}

// The two status bytes come after the payload: 0, 0 for success, or 1 and the status code. A host
// finds them at the end of the data whatever the payload's length.
void BootLoader::answer(Command op, const Reply& r) {
    std::vector<std::uint8_t> data = r.payload;
    if (r.status == Status::Ok) {
        data.push_back(0);
        data.push_back(0);
    } else {
        data.push_back(1);
        data.push_back(static_cast<std::uint8_t>(r.status));
    }
    uart_.send_frame(proto::encode_response(static_cast<std::uint8_t>(op), r.value, data));
}

// Applies to the ROM alone; a running stub is not limited. Refusing the memory commands also means
// that no stub can be started in this mode.
bool BootLoader::refused_in_secure_mode(const proto::Request& req) const {
    if (stub_ || !board_.efuse().secure_download_mode()) return false;
    switch (req.op) {
        case Command::MemBegin:
        case Command::MemData:
        case Command::MemEnd:
        case Command::ReadFlashSlow:
        case Command::ReadFlash:
            return true;
        case Command::ReadReg:
            // eFuse registers stay readable. A request too short to hold an address is let through
            // here, and dispatch() answers it with BadArgument.
            return req.data.size() >= 4 && !board_.regs().is_efuse(u32(req.data, 0));
        default:
            return false;
    }
}

BootLoader::Next BootLoader::serve(const proto::Request& req) {
    Next next = Next::Serve;
    // Restarts the work clock, so idle time between requests is not counted as work already done.
    work_until_ = Clock::now();
    // Handled ahead of dispatch(), so a sync does not set off a pending erase and is answered in
    // secure download mode too.
    if (req.op == Command::Sync) {
        if (req.data != proto::sync_pattern()) {
            answer(req.op, fail(Status::BadArgument));
            return next;
        }
        // The ROM measures the host's rate from the pattern and keeps it.
        if (!stub_) uart_.lock_to_host();
        // The ROM repeats its answer eight times, the stub answers once; a host must be ready to
        // drop the extra ones.
        const int copies = stub_ ? 1 : 8;
        for (int i = 0; i < copies; ++i) answer(req.op, Reply{});
        return next;
    }
    // The stub's read sends its own answer, data frames and digest, so it must not reach the
    // common answer() below. From the ROM the command goes on to dispatch(), which refuses it.
    if (req.op == Command::ReadFlash && stub_) {
        read_flash(req.data);
        return next;
    }
    const Reply r = refused_in_secure_mode(req) ? fail(Status::SecureRefused) : dispatch(req, next);
    // Asked after dispatch(), because a register write carried out there may be what started the
    // burn.
    if (board_.efuse().vanish_due()) {
        // Lost with the burn done and its answer never sent.
        uart_.vanish();
        return next;
    }
    if (board_.efuse().removal_due()) return Next::Hang; // off the board: no answer, now or later
    // Lost on the wire: the host waits for an answer that never comes.
    if (req.op == Command::GetSecurityInfo && faults_.lose_security_answer()) return next;
    // Must go out before the rate changes below, or the host would receive the answer at a rate it
    // has not switched to yet.
    answer(req.op, r);
    // With the no_baud_change() fault the host is told Ok while the port keeps its old rate.
    if (req.op == Command::ChangeBaud && r.status == Status::Ok && !faults_.no_baud_change() && req.data.size() >= 4)
        uart_.set_baud(u32(req.data, 0));
    // Set by mem_end() and cleared here, so the greeting is sent once, after the answer to MemEnd.
    if (stub_started_) {
        stub_started_ = false;
        // Just started: greet once the stub is up.
        uart_.sleep_for(kStubStartTime);
        const std::vector<std::uint8_t> greeting(proto::kStubGreeting.begin(), proto::kStubGreeting.end());
        uart_.send_frame(greeting);
    }
    return next;
}

BootLoader::Reply BootLoader::dispatch(const proto::Request& req, Next& next) {
    const auto& d = req.data;
    const bool first_gen = board_.model().first_generation;
    // Guards the handlers that read words with u32(): need(4) asks for 16 bytes. Handlers called
    // without it check their own length.
    auto need = [&](std::size_t words) { return d.size() >= words * 4; };
    // The stub puts off erasing until data comes. Any command other than a data block first
    // completes the announced range, so a digest or a new begin does not meet a half-erased one.
    if (req.op != Command::FlashData && req.op != Command::FlashDeflData && req.op != Command::FlashEncryptedData)
        finish_erase();
    switch (req.op) {
        case Command::ReadReg:
            return need(1) ? read_reg(d) : fail(Status::BadArgument);
        case Command::WriteReg:
            return need(4) ? write_reg(d) : fail(Status::BadArgument);
        case Command::ChangeBaud:
            if (!stub_ && !board_.model().rom_changes_baud) return fail(Status::Unsupported);
            return need(2) ? change_baud(d, next) : fail(Status::BadArgument);
        case Command::SpiAttach:
            // Attach and parameter requests are checked for length and accepted; their values
            // change nothing here.
            return need(1) ? Reply{} : fail(Status::BadArgument);
        case Command::SpiSetParams:
            return need(6) ? Reply{} : fail(Status::BadArgument);
        case Command::SpiFlashCommand:
            return spi_command(d);
        case Command::FlashBegin:
            return need(4) ? flash_begin(d, false) : fail(Status::BadArgument);
        case Command::FlashData:
            // Block commands go in without need(), as check_block() tests their header and length.
            return flash_data(req, false);
        case Command::FlashEncryptedData:
            if (first_gen) return fail(Status::Unsupported);
            return flash_data(req, true);
        case Command::FlashEnd:
        case Command::FlashDeflEnd:
            return flash_end(d, next);
        case Command::FlashDeflBegin:
            return need(4) ? flash_begin(d, true) : fail(Status::BadArgument);
        case Command::FlashDeflData:
            return flash_defl_data(req);
        case Command::FlashMd5:
            if (first_gen && !stub_) return fail(Status::Unsupported);
            return need(2) ? flash_md5(d) : fail(Status::BadArgument);
        case Command::EraseFlash:
            return stub_ ? erase_flash() : fail(Status::Unsupported);
        case Command::EraseRegion:
            if (!stub_) return fail(Status::Unsupported);
            return need(2) ? erase_region(d) : fail(Status::BadArgument);
        case Command::ReadFlash:
            return fail(Status::Unsupported); // the ROM has no streaming read
        case Command::ReadFlashSlow:
            return need(2) ? read_flash_slow(d) : fail(Status::BadArgument);
        case Command::MemBegin:
            return need(4) ? mem_begin(d) : fail(Status::BadArgument);
        case Command::MemData:
            return mem_data(req);
        case Command::MemEnd:
            return need(2) ? mem_end(d, next) : fail(Status::BadArgument);
        case Command::GetSecurityInfo:
            return first_gen ? fail(Status::Unsupported) : security_info();
        default:
            return fail(Status::Unsupported);
    }
}

// The divider is twice the crystal over the rate, rounded: 40 MHz and 115200 baud give 80000000 /
// 115200 = 694.4, so 694. It is worked out from the live rate on each call, so it follows every
// kind of rate change.
std::uint32_t BootLoader::uart_divider() const {
    return static_cast<std::uint32_t>(std::lround(crystal_hz_ * 2.0 / uart_.baud())) & kUartClkDivMask;
}

BootLoader::Reply BootLoader::read_reg(std::span<const std::uint8_t> d) {
    const std::uint32_t addr = u32(d, 0);
    Reply r;
    // Answered from the UART's state, not the register space, so a host can work out the crystal
    // from the divider and its own rate.
    if (addr == kUartClkDivReg) {
        r.value = divider_high_bits_ | uart_divider();
        return r;
    }
    const std::optional<std::uint32_t> value = board_.regs().read(addr);
    // A register space that yields no value is reported as Busy, not as a zero the host might take
    // for real contents.
    if (!value) return fail(Status::Busy);
    r.value = *value;
    return r;
}

BootLoader::Reply BootLoader::write_reg(std::span<const std::uint8_t> d) {
    const std::uint32_t addr = u32(d, 0);
    const std::uint32_t value = u32(d, 1);
    const std::uint32_t mask = u32(d, 2);
    const std::uint32_t delay_us = u32(d, 3);
    if (addr == kUartClkDivReg) {
        const std::uint32_t old = divider_high_bits_ | uart_divider();
        // Bits outside the mask keep their old value. For 40 MHz, writing 40 into the divider
        // field gives 80000000 / 40 = 2000000 baud; a divider of 0 leaves the rate as it was.
        const std::uint32_t now = (old & ~mask) | (value & mask);
        // Only the bits above the divider are stored, because the divider itself is derived from
        // the rate whenever it is read.
        divider_high_bits_ = now & ~kUartClkDivMask;
        spend(delay_us);
        // The UART runs from twice the crystal; the answer goes out at the new rate.
        if (const std::uint32_t div = now & kUartClkDivMask; div != 0)
            uart_.set_baud(static_cast<std::uint32_t>(std::lround(crystal_hz_ * 2.0 / div)));
        return {};
    }
    board_.regs().write(addr, value, mask);
    spend(delay_us);
    return {};
}

// Just the first word, the new rate, is used. Zero is refused because uart_divider() divides by
// the rate.
BootLoader::Reply BootLoader::change_baud(std::span<const std::uint8_t> d, Next&) {
    // Answered at the old rate; serve() switches after the answer is out.
    return u32(d, 0) == 0 ? fail(Status::BadArgument) : Reply{};
}

// Byte 0 is the command, byte 1 the receive length in bits, bytes 2 and 3 the send length, byte 4
// the address length and bytes 8 to 11 the address. Data to send starts at byte 12.
BootLoader::Reply BootLoader::spi_command(std::span<const std::uint8_t> d) {
    if (d.size() < 12) return fail(Status::BadArgument);
    const std::uint8_t cmd = d[0];
    // Rounds bits up to whole bytes: 24 bits give 3 bytes, 9 bits give 2.
    const std::size_t rx_len = (d[1] + 7u) / 8u;
    const std::uint16_t tx_len = proto::get_u16(d, 2);
    const std::uint8_t address_len = d[4];
    const std::uint32_t address = proto::get_u32(d, 8);
    // The length must match exactly, so that the subspan of tx_len bytes below stays inside the
    // request.
    if (d.size() != 12u + tx_len || (address_len != 0 && address_len != 3) || rx_len > kSpiMaxRx)
        return fail(Status::BadArgument);
    Reply r;
    r.payload = board_.spi().transact(cmd, address & 0xFFFFFF, d.subspan(12, tx_len), rx_len);
    // The first four bytes also go into the value, lowest byte first: C8 40 18 becomes 0x1840C8,
    // which puts the third byte at bits 16 to 23, where flash_size_from_id() looks for the
    // capacity.
    for (std::size_t i = 0; i < r.payload.size() && i < 4; ++i) r.value |= std::uint32_t{r.payload[i]} << (8 * i);
    return r;
}

// Erases and charges the time for it. Bounds are not tested here; callers pass ranges they have
// checked or derived from a checked one.
void BootLoader::erase_range(std::uint32_t offset, std::uint32_t len, bool block_erase) {
    const bool awake = board_.spi().array_awake();
    NorFlash::EraseWork work;
    if (awake) {
        work = board_.flash().erase(offset, len, block_erase);
    } else {
        // A sleeping part ignores the erase; the controller still waits it out.
        const std::uint32_t first = offset / NorFlash::kSectorSize;
        // Rounds the end up, so partly covered sectors count. With 4 KiB sectors, offset 0x1800
        // and length 0x1000 touch sectors 1 and 2: first is 1, last is 3, which makes two.
        const std::uint32_t last = (offset + len + NorFlash::kSectorSize - 1) / NorFlash::kSectorSize;
        work.sectors = len == 0 ? 0 : last - first;
    }
    const auto us = work.sectors * timing_.sector_erase + work.blocks * timing_.block_erase;
    spend(static_cast<double>(us.count()));
}

BootLoader::Reply BootLoader::flash_begin(std::span<const std::uint8_t> d, bool deflated) {
    const std::uint32_t size = u32(d, 0);
    const std::uint32_t num_blocks = u32(d, 1);
    const std::uint32_t block_size = u32(d, 2);
    const std::uint32_t offset = u32(d, 3);
    const std::uint32_t max_block = stub_ ? kStubWriteSize : kRomWriteSize;
    // The range is tested before the session is replaced, so a refused begin leaves the earlier
    // session open. A block size of 0 passes only when no blocks are announced.
    if (!board_.flash().in_range(offset, size) || block_size > max_block || (num_blocks > 0 && block_size == 0))
        return fail(Status::BadArgument);
    flash_ = FlashSession{};
    // The stub just notes the range, widened to whole sectors, and answers at once. With 4 KiB
    // sectors, offset 0x1234 and size 0x2000 give 0x1000 to 0x4000; the erasing follows in
    // erase_ahead().
    if (stub_) {
        flash_.erase_pos = offset / NorFlash::kSectorSize * NorFlash::kSectorSize;
        flash_.erase_end = static_cast<std::uint32_t>((std::uint64_t{offset} + size + NorFlash::kSectorSize - 1) /
                                                      NorFlash::kSectorSize * NorFlash::kSectorSize);
    } else {
        // The ROM erases the whole range, sector by sector, before it answers.
        erase_range(offset, size, false);
    }
    flash_.kind = deflated ? Write::Deflated : Write::Plain;
    flash_.offset = offset;
    flash_.block_size = block_size;
    if (deflated) {
        // In a deflated session the size counts inflated bytes, and flash_defl_data() uses it as
        // the limit for its output.
        flash_.raw_size = size;
        flash_.inflater = std::make_unique<Inflater>();
    }
    return {};
}

// Tests one data block: a 16-byte header with length and sequence number, then the payload. The
// caller advances its sequence number after success, so a block that failed here can be sent again
// under the same number.
std::optional<BootLoader::Status> BootLoader::check_block(const proto::Request& req, std::uint32_t expected_seq,
                                                          std::uint32_t block_size) const {
    const auto& d = req.data;
    if (d.size() < 16) return Status::BadArgument;
    const std::uint32_t len = u32(d, 0);
    if (len != d.size() - 16 || len > block_size) return Status::BadArgument;
    // The checksum covers the payload alone and is tested before the sequence number, so a damaged
    // repeat is reported as BadChecksum.
    if (proto::data_checksum(std::span(d).subspan(16)) != req.checksum) return Status::BadChecksum;
    if (u32(d, 1) != expected_seq) return Status::BadSequence;
    return std::nullopt;
}

// Erases from erase_pos until up_to is covered, without passing the announced range. As erase_pos
// only moves up, data already programmed in the session is not erased again.
void BootLoader::erase_ahead(std::uint64_t up_to) {
    const std::uint64_t target = std::min<std::uint64_t>(
        (up_to + NorFlash::kSectorSize - 1) / NorFlash::kSectorSize * NorFlash::kSectorSize, flash_.erase_end);
    // A block may run past the target. For a range of 0xF000 to 0x30000 with 4 KiB sectors and
    // up_to 0x11800, the target is 0x12000: one sector at 0xF000, then the block at 0x10000, and
    // erase_pos ends at 0x20000.
    while (flash_.erase_pos < target) {
        // A 64 KiB block erase where a whole aligned block of the range is still to go.
        const bool block = flash_.erase_pos % NorFlash::kBlockSize == 0 &&
                           std::uint64_t{flash_.erase_pos} + NorFlash::kBlockSize <= flash_.erase_end;
        const std::uint32_t len = block ? NorFlash::kBlockSize : NorFlash::kSectorSize;
        erase_range(flash_.erase_pos, len, block);
        flash_.erase_pos += len;
    }
}

// Costs nothing once the range is erased, so it can run before every command that is not a data
// block.
void BootLoader::finish_erase() { erase_ahead(flash_.erase_end); }

void BootLoader::program(std::uint32_t addr, std::span<const std::uint8_t> data, bool encrypt) {
    // Must come first: programming NOR flash can only turn ones into zeros, so old contents would
    // mix with the new.
    erase_ahead(std::uint64_t{addr} + data.size());
    spend(timing_.program_us_per_byte * static_cast<double>(data.size()));
    // A sleeping part takes no data, yet the time is spent and the block is still acknowledged.
    // The host finds out from the digest, since read_array() then gives 0xFF throughout.
    if (!board_.spi().array_awake()) return;
    // Encrypts when the command asks for it or when the eFuses have turned flash encryption on.
    // The data is copied because it is sealed in place, and the address goes into the sealing.
    if (encrypt || board_.efuse().flash_encryption_enabled()) {
        std::vector<std::uint8_t> sealed(data.begin(), data.end());
        board_.efuse().encrypt_for_flash(addr, sealed);
        board_.flash().program(addr, sealed);
        return;
    }
    board_.flash().program(addr, data);
}

BootLoader::Reply BootLoader::flash_data(const proto::Request& req, bool encrypted) {
    // Plain and encrypted blocks both need a session opened by FlashBegin; a deflated session does
    // not accept them.
    if (flash_.kind != Write::Plain) return fail(Status::NotBegun);
    if (const auto bad = check_block(req, flash_.next_seq, flash_.block_size)) return fail(*bad);
    const auto payload = std::span(req.data).subspan(16);
    // The place comes from the sequence number, as if all earlier blocks were full: offset
    // 0x10000, block size 0x4000 and block 2 give 0x18000. A short block therefore belongs at the
    // end.
    const std::uint64_t addr = std::uint64_t{flash_.offset} + std::uint64_t{flash_.next_seq} * flash_.block_size;
    if (!board_.flash().in_range(addr, payload.size())) return fail(Status::BadArgument);
    program(static_cast<std::uint32_t>(addr), payload, encrypted);
    // Counted after programming, so a block refused above does not use up its number.
    ++flash_.next_seq;
    return {};
}

bool BootLoader::flush_defl_pending(bool all) {
    auto& p = flash_.pending;
    // written already includes the bytes still pending, so taking their count away gives the
    // address of the first one.
    const std::uint32_t start = flash_.offset + flash_.written - static_cast<std::uint32_t>(p.size());
    // Up to the last whole unit boundary (or everything at the end).
    std::size_t n = p.size();
    if (!all) {
        const std::uint32_t end = start + static_cast<std::uint32_t>(p.size());
        const std::uint32_t boundary = end / kCryptUnit * kCryptUnit;
        // With offset 0x1000 and 5000 bytes pending, start is 4096 and end 9096; the boundary is
        // 8192, so 4096 bytes go out and 904 wait. A boundary at or below start gives 0, where the
        // unsigned subtraction would wrap.
        n = boundary > start ? boundary - start : 0;
    }
    if (n == 0) return true;
    // The false does not mean plain text: program() seals the bytes itself while flash encryption
    // is on.
    program(start, std::span(p).first(n), false);
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

BootLoader::Reply BootLoader::flash_defl_data(const proto::Request& req) {
    // Also the answer after an inflate error, which closes the session: the host has to begin
    // again.
    if (flash_.kind != Write::Deflated) return fail(Status::NotBegun);
    // Deflated blocks may carry up to the block size of compressed bytes.
    if (const auto bad = check_block(req, flash_.next_seq, flash_.block_size)) return fail(*bad);
    const bool encrypting = board_.efuse().flash_encryption_enabled();
    bool overflow = false;
    // The inflater hands over its output in pieces while it reads the block, so one compressed
    // block can lead to several calls of program().
    const bool ok = flash_.inflater->feed(std::span(req.data).subspan(16), [&](std::span<const std::uint8_t> out) {
        // Tested before the piece is used, so output past the announced size is not written.
        // Pieces before it are already in flash.
        if (std::uint64_t{flash_.written} + out.size() > flash_.raw_size) {
            overflow = true;
            return false;
        }
        if (encrypting) {
            flash_.pending.insert(flash_.pending.end(), out.begin(), out.end());
            flash_.written += static_cast<std::uint32_t>(out.size());
            return flush_defl_pending(false);
        }
        program(flash_.offset + flash_.written, out, false);
        flash_.written += static_cast<std::uint32_t>(out.size());
        return true;
    });
    if (!ok || overflow) {
        flash_.kind = Write::None;
        return fail(Status::InflateError);
    }
    // At the end of the stream the last part unit is written although it is incomplete. Without
    // encryption nothing is pending and this does nothing.
    if (flash_.inflater->finished()) flush_defl_pending(true);
    ++flash_.next_seq;
    return {};
}

BootLoader::Reply BootLoader::flash_end(std::span<const std::uint8_t> d, Next& next) {
    // Writes what a stream that did not reach its end left pending, before the session is dropped
    // on the next line.
    if (flash_.kind == Write::Deflated) flush_defl_pending(true);
    flash_ = FlashSession{};
    if (d.size() >= 4 && u32(d, 0) != 0) next = Next::BootFirmware;
    return {};
}

BootLoader::Reply BootLoader::flash_md5(std::span<const std::uint8_t> d) {
    const std::uint32_t offset = u32(d, 0);
    const std::uint32_t size = u32(d, 1);
    if (!board_.flash().in_range(offset, size)) return fail(Status::BadArgument);
    spend(timing_.read_us_per_byte * size);
    Reply r;
    // Goes through read_array(), so the digest covers what the array returns at that moment: a
    // sleeping part gives the digest of all 0xFF.
    const auto digest = md5_of(board_.read_array(offset, size));
    r.payload.assign(digest.begin(), digest.end());
    // The bad_md5() fault flips one bit of the first byte, enough for a verify to fail.
    if (faults_.bad_md5()) r.payload[0] ^= 0x01;
    return r;
}

BootLoader::Reply BootLoader::erase_flash() {
    erase_range(0, board_.flash().size(), true);
    return {};
}

BootLoader::Reply BootLoader::erase_region(std::span<const std::uint8_t> d) {
    const std::uint32_t offset = u32(d, 0);
    const std::uint32_t size = u32(d, 1);
    // Refuses an unaligned range instead of rounding it, which would erase bytes the host did not
    // name. A size of 0 passes and erases nothing.
    if (offset % NorFlash::kSectorSize != 0 || size % NorFlash::kSectorSize != 0 ||
        !board_.flash().in_range(offset, size))
        return fail(Status::BadArgument);
    erase_range(offset, size, true);
    return {};
}

BootLoader::Reply BootLoader::read_flash_slow(std::span<const std::uint8_t> d) {
    const std::uint32_t offset = u32(d, 0);
    const std::uint32_t size = u32(d, 1);
    // At most 64 bytes a request, which come back inside the ordinary answer instead of in frames
    // of their own.
    if (size > kReadSlowMax || !board_.flash().in_range(offset, size)) return fail(Status::BadArgument);
    Reply r;
    r.payload = board_.read_array(offset, size);
    return r;
}

void BootLoader::read_flash(std::span<const std::uint8_t> d) {
    if (d.size() < 16) {
        answer(Command::ReadFlash, fail(Status::BadArgument));
        return;
    }
    const std::uint32_t offset = u32(d, 0);
    const std::uint32_t size = u32(d, 1);
    const std::uint32_t packet = u32(d, 2);
    // Zero is raised to one. With zero the wait below would start before the first frame, when the
    // host has nothing to acknowledge.
    const std::uint32_t in_flight = std::max<std::uint32_t>(1, u32(d, 3));
    if (packet == 0 || packet > kStubWriteSize || !board_.flash().in_range(offset, size)) {
        answer(Command::ReadFlash, fail(Status::BadArgument));
        return;
    }
    answer(Command::ReadFlash, Reply{});
    // Read once in full, so the closing digest covers the very bytes that were sent.
    const std::vector<std::uint8_t> data = board_.read_array(offset, size);
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    while (sent < size) {
        // Keep at most in_flight frames unacknowledged.
        while (sent - acked >= std::uint64_t{in_flight} * packet) {
            const auto frame = uart_.read_frame(Clock::now() + kReadFlashAckWait);
            if (!frame) return; // the host gave up; back to serving commands
            // An acknowledgement is a total of received bytes, not a frame count. With packets of
            // 4096 and two in flight, sending pauses at 8192 and goes on when 4096 is
            // acknowledged. Frames of another length are passed over.
            if (frame->size() == 4) acked = proto::get_u32(*frame, 0);
        }
        // The last frame holds just what is left: 10000 bytes in packets of 4096 end with 1808.
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(packet, size - sent));
        spend(timing_.read_us_per_byte * n);
        uart_.send_frame(std::span(data).subspan(static_cast<std::size_t>(sent), n));
        sent += n;
    }
    // Acknowledgements still on their way are not requests and get dropped.
    const auto digest = md5_of(data);
    uart_.send_frame(digest);
}

BootLoader::Reply BootLoader::mem_begin(std::span<const std::uint8_t> d) {
    const std::uint32_t size = u32(d, 0);
    const std::uint32_t block_size = u32(d, 2);
    // The size is capped before the buffer is allocated, since it comes straight from the host.
    if (size > kRamSize || block_size == 0 || block_size > kStubWriteSize) return fail(Status::BadArgument);
    mem_ = MemSession{};
    mem_.begun = true;
    mem_.offset = u32(d, 3);
    mem_.block_size = block_size;
    // Filled with zeros, so parts that no block reaches have a known content.
    mem_.bytes.assign(size, 0);
    return {};
}

BootLoader::Reply BootLoader::mem_data(const proto::Request& req) {
    if (!mem_.begun) return fail(Status::NotBegun);
    if (const auto bad = check_block(req, mem_.next_seq, mem_.block_size)) return fail(*bad);
    const auto payload = std::span(req.data).subspan(16);
    // As with flash blocks, the place follows from the sequence number and a full block size, here
    // counted from the start of the buffer. The end is checked before the copy, which does not
    // check it.
    const std::uint64_t at = std::uint64_t{mem_.next_seq} * mem_.block_size;
    if (at + payload.size() > mem_.bytes.size()) return fail(Status::BadArgument);
    std::copy(payload.begin(), payload.end(), mem_.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    ++mem_.next_seq;
    return {};
}

BootLoader::Reply BootLoader::mem_end(std::span<const std::uint8_t> d, Next& next) {
    const bool execute = u32(d, 0) != 0;
    const std::uint32_t entry = u32(d, 1);
    // Without a request to run, the upload is kept and nothing starts; a later MemEnd can still
    // run it.
    if (!execute) return {};
    // Only our stub format runs: header, this chip's magic, body length, CRC.
    const auto& m = mem_.bytes;
    // entry must be tested against the offset before the subtraction, which would wrap. An entry
    // at the very end passes here and fails the header size test below.
    if (!mem_.begun || entry < mem_.offset || entry - mem_.offset > m.size()) return fail(Status::BadArgument);
    const auto img = std::span(m).subspan(entry - mem_.offset);
    if (img.size() < kStubHeader || std::memcmp(img.data(), kStubMagic.data(), kStubMagic.size()) != 0 ||
        proto::get_u32(img, 8) != board_.model().detect_magic)
        return fail(Status::BadArgument);
    const std::uint32_t body_len = proto::get_u32(img, 12);
    // The image is known to hold a full header by now, so the subtraction cannot wrap, and the
    // length is tested before subspan() relies on it. Bytes after the body are allowed.
    if (img.size() - kStubHeader < body_len ||
        proto::data_checksum(img.subspan(kStubHeader, body_len)) != proto::get_u32(img, 16))
        return fail(Status::BadArgument);
    // Frees the uploaded bytes; img points into them and must not be used after this.
    mem_ = MemSession{};
    // With this fault the host gets Ok for MemEnd but no greeting, and the loader then hangs.
    if (faults_.no_stub()) {
        next = Next::Hang;
        return {};
    }
    // From here on the stub's limits and commands apply. The ROM's flash session is dropped, so
    // the stub starts without one.
    stub_ = true;
    stub_started_ = true;
    flash_ = FlashSession{};
    return {};
}

BootLoader::Reply BootLoader::security_info() {
    auto& ef = board_.efuse();
    // One bit for each state: secure boot and flash encryption together give 0x3.
    std::uint32_t flags = 0;
    if (ef.secure_boot_enabled()) flags |= 1u << 0;
    if (ef.flash_encryption_enabled()) flags |= 1u << 1;
    if (ef.secure_download_mode()) flags |= 1u << 2;
    if (ef.download_disabled()) flags |= 1u << 3;
    Reply r;
    proto::put_u32(r.payload, flags);
    r.payload.push_back(ef.flash_crypt_cnt());
    // The purposes follow the counter byte one byte each and the chip magic closes the payload, so
    // its position depends on how many purposes there are.
    const auto purposes = ef.key_purposes();
    r.payload.insert(r.payload.end(), purposes.begin(), purposes.end());
    proto::put_u32(r.payload, board_.model().detect_magic);
    return r;
}

} // namespace vchip
