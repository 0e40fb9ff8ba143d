// The code the chip runs in download mode: the ROM boot loader's command set
// and, once uploaded and started, the stub loader's. Each request gets its
// answer here; flash work takes the time NorFlash's timing says.
#pragma once

#include "board.h"
#include "faults.h"
#include "inflater.h"
#include "link/protocol.h"
#include "nor_flash.h"
#include "uart.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vchip {

class BootLoader {
public:
    BootLoader(Board& board, Uart& uart, Faults& faults, double crystal_hz, FlashTiming timing = {});

    enum class Next {
        Serve,        // keep serving commands
        BootFirmware, // FlashEnd/FlashDeflEnd asked for a reboot into the firmware
        Hang,         // jumped into an upload that never comes back
    };
    [[nodiscard]] Next serve(const zantool::protocol::Request& req);
    bool is_stub() const { return stub_; }
    // After a reset: the ROM again, nothing begun.
    void reset();

private:
    using Command = zantool::protocol::Command;
    using Status = zantool::protocol::Status;
    struct Reply {
        std::uint32_t value = 0;
        std::vector<std::uint8_t> payload;
        Status status = Status::Ok;
    };
    static Reply fail(Status s) { return Reply{0, {}, s}; }

    [[nodiscard]] Reply dispatch(const zantool::protocol::Request& req, Next& next);
    [[nodiscard]] bool refused_in_secure_mode(const zantool::protocol::Request& req) const;
    void answer(Command op, const Reply& r);

    Reply read_reg(std::span<const std::uint8_t> d);
    Reply write_reg(std::span<const std::uint8_t> d);
    Reply change_baud(std::span<const std::uint8_t> d, Next& next);
    Reply spi_command(std::span<const std::uint8_t> d);
    Reply flash_begin(std::span<const std::uint8_t> d, bool deflated);
    Reply flash_data(const zantool::protocol::Request& req, bool encrypted);
    Reply flash_defl_data(const zantool::protocol::Request& req);
    Reply flash_end(std::span<const std::uint8_t> d, Next& next);
    Reply flash_md5(std::span<const std::uint8_t> d);
    Reply erase_flash();
    Reply erase_region(std::span<const std::uint8_t> d);
    Reply read_flash_slow(std::span<const std::uint8_t> d);
    Reply mem_begin(std::span<const std::uint8_t> d);
    Reply mem_data(const zantool::protocol::Request& req);
    Reply mem_end(std::span<const std::uint8_t> d, Next& next);
    Reply security_info();
    // ReadFlash answers, then streams; returns after the last frame.
    void read_flash(std::span<const std::uint8_t> d);

    // Data block checks shared by FlashData, FlashDeflData and MemData.
    std::optional<Status> check_block(const zantool::protocol::Request& req, std::uint32_t expected_seq,
                                      std::uint32_t block_size) const;
    void erase_range(std::uint32_t offset, std::uint32_t len, bool block_erase);
    // The stub erases a begun range only as the write reaches it, so erasing
    // overlaps the arrival of the next blocks; the rest goes before any other command.
    void erase_ahead(std::uint64_t up_to);
    void finish_erase();
    // Programs plain data at addr, through the encryption engine when asked or
    // when the eFuses say all writes are encrypted.
    void program(std::uint32_t addr, std::span<const std::uint8_t> data, bool encrypt);
    bool flush_defl_pending(bool all);
    void spend(double microseconds);
    [[nodiscard]] std::uint32_t uart_divider() const;

    Board& board_;
    Uart& uart_;
    Faults& faults_;
    const double crystal_hz_;
    FlashTiming timing_;
    Clock::time_point work_until_{}; // where the current command's modelled work ends
    bool stub_ = false;
    bool stub_started_ = false; // greet after the MemEnd answer
    std::uint32_t divider_high_bits_ = 0;

    enum class Write { None, Plain, Deflated };
    struct FlashSession {
        Write kind = Write::None;
        std::uint32_t offset = 0;
        std::uint32_t block_size = 0;
        std::uint32_t next_seq = 0;
        std::uint32_t raw_size = 0; // deflated: bytes the stream must inflate to
        std::uint32_t written = 0;  // deflated: bytes inflated so far
        std::unique_ptr<Inflater> inflater;
        std::vector<std::uint8_t> pending; // deflated output waiting for a whole encryption unit
        std::uint32_t erase_pos = 0;       // stub: first byte of the begun range not erased yet
        std::uint32_t erase_end = 0;       // stub: end of the begun range, sector aligned
    } flash_;

    struct MemSession {
        bool begun = false;
        std::uint32_t offset = 0;
        std::uint32_t block_size = 0;
        std::uint32_t next_seq = 0;
        std::vector<std::uint8_t> bytes;
    } mem_;
};

} // namespace vchip
