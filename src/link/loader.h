// zantool: our boot-loader link library. A loader object talks to one chip's
// ROM boot loader (or, after run_stub(), to the stub loader we upload) over a
// serial transport. Each catalogue model has a ROM class and a stub class.
#pragma once

#include "link/checksums.h"
#include "link/chip_table.h"
#include "link/command_channel.h"
#include "link/errors.h"
#include "link/image_header.h"
#include "link/reset.h"
#include "link/serial/transport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zantool {

struct SecurityInfo {
    std::uint32_t flags = 0;
    std::uint8_t flash_crypt_cnt = 0;
    std::array<std::uint8_t, 7> key_purposes{};
    std::uint32_t chip_id = 0;
    bool secure_boot_enabled() const;
    bool flash_encryption_enabled() const;
};

class Loader;
// The "loader class" of a chip model: builds a ROM loader on (port, baud).
using LoaderFactory = std::function<std::unique_ptr<Loader>(const std::string& port, std::uint32_t baud)>;

class Loader {
public:
    virtual ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // ---- constants of the model ------------------------------------------
    virtual std::string_view CHIP_NAME() const = 0; // "ZAN7100", "ZAN50-R1", ...
    virtual bool IS_STUB() const = 0;
    virtual std::uint32_t FLASH_WRITE_SIZE() const = 0; // bytes per flash data block
    virtual std::uint32_t FLASH_SECTOR_SIZE() const;    // 4096
    virtual std::uint32_t BOOTLOADER_FLASH_OFFSET() const = 0;
    static constexpr std::uint8_t ZAN_IMAGE_MAGIC = ImageHeader::kMagic;
    virtual std::uint32_t CHIP_DETECT_MAGIC_VALUE() const = 0;
    static constexpr std::uint32_t CHIP_DETECT_MAGIC_REG_ADDR = 0x40001000;
    static constexpr double DEFAULT_TIMEOUT = 3.0;             // seconds, floor of every time-out
    static constexpr double ERASE_WRITE_TIMEOUT_PER_MB = 40.0; // seconds per 1,000,000 bytes
    static constexpr double CHIP_ERASE_TIMEOUT = 120.0;
    static constexpr double MD5_TIMEOUT_PER_MB = 8.0;

    // ---- further facts of the model (docs/chips.md) --------------------------
    virtual const ChipInfo& chip() const = 0;
    std::uint32_t MAC_EFUSE_REG() const { return chip().mac_efuse_reg; }
    std::uint32_t EFUSE_REG_BASE() const { return chip().efuse_base; }
    std::uint32_t BOOT_TEXT_BAUD() const { return chip().boot_text_baud; }
    // Encrypted writes must be a multiple of this many bytes.
    std::uint32_t FLASH_ENCRYPTED_WRITE_ALIGN() const { return chip().encrypted_write_align; }
    static constexpr std::uint32_t STUB_LOAD_ADDRESS = 0x40080000;

    bool secure_download_mode = false;
    // Set by a caller that must stay with the ROM loader.
    bool stub_is_disabled = false;

    // ---- the open port ------------------------------------------------------
    serial::Transport& port() { return channel_.port(); }
    bool port_open() const { return channel_.port_open(); }
    void close_port() { channel_.close(); }
    // Time-out applied to reads that have no computed budget (download probe: 1 s).
    void set_read_timeout(Seconds t) { channel_.set_read_timeout(t); }
    // Every wait for the chip ends with StoppedError soon after `flag` is set
    // (null: no flag). The flag must outlive the loader and the loaders it
    // hands over to, which keep it.
    void set_stop_flag(const std::atomic<bool>* flag) { channel_.frames().set_stop_flag(flag); }
    Seconds read_timeout() const { return channel_.read_timeout(); }

    // ---- connecting ---------------------------------------------------------
    std::vector<ResetStrategy> _construct_reset_strategy_sequence(std::string_view mode) const;
    // nullopt on success, else a description of what went wrong. Throws what
    // no retry can mend: serial::PortError (the port vanished) and
    // DownloadModesDisabledError (the chip says so instead of answering).
    std::optional<std::string> _connect_attempt(const ResetStrategy& strategy, std::string_view mode);
    void _post_connect();
    // The detect magic that the last attempt read; 0 when it read none (no
    // answer). Non-zero after a failed attempt: a chip answered, of a wrong model.
    std::uint32_t detected_magic() const { return detected_magic_; }
    // Cycles the mode's strategies for at most `attempts` attempts, then
    // _post_connect(); throws FatalError naming the last failure.
    void connect(std::string_view mode = "default_reset", int attempts = 7);
    // Uploads the stub and returns a loader that talks to it; this loader's
    // port moves into the new one (this object is then spent).
    virtual std::unique_ptr<Loader> run_stub();
    // Throws NotImplementedInROMError where the ROM lacks the command.
    virtual void change_baud(std::uint32_t baud);

    // How the chip confirmed a register write that moved its UART.
    enum class BaudSwitch {
        Answered, // its answer came at the new rate
        ReadBack, // the answer was lost; the register reads back as written at the new rate
    };
    // The baud switch of a ROM without ChangeBaud: writes `value` into the
    // UART divider register at `addr`, switches the port to `new_baud` and
    // takes the answer, which the chip sends at the new rate after
    // `delay_us` (plus a lead that lets the host switch first). Throws
    // FatalError when the chip refused the write or neither answered nor
    // reads back the value.
    BaudSwitch write_reg_at_new_baud(std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                                     std::uint32_t delay_us, std::uint32_t new_baud);

    // ---- flash set-up -------------------------------------------------------
    void flash_set_parameters(std::uint32_t size);
    void flash_spi_attach(std::uint32_t value); // 0: default pins
    // pins: CLK, Q, D, HD, CS. Throws FatalError on an impossible set.
    void check_spi_connection(const std::array<int, 5>& pins) const;
    static std::uint32_t pins_to_attach_value(const std::array<int, 5>& pins);

    std::uint32_t flash_id(); // maker 0-7, type 8-15, capacity 16-23
    // Size text of a JEDEC capacity byte ("4MB" for 0x16); nullopt if unknown.
    std::optional<std::string_view> DETECTED_FLASH_SIZES(std::uint8_t capacity) const {
        return detected_flash_size(chip(), capacity);
    }
    std::uint32_t read_status(int num_bytes = 2); // status register, up to 3 bytes
    std::uint32_t read_spiflash_sfdp(std::uint32_t addr, int read_bits);
    std::uint32_t run_spiflash_command(std::uint8_t cmd, std::span<const std::uint8_t> tx = {}, int read_bits = 0);

    // ---- registers and identity ----------------------------------------------
    std::uint32_t read_reg(std::uint32_t addr);
    void write_reg(std::uint32_t addr, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF,
                   std::uint32_t delay_us = 0);
    std::array<std::uint8_t, 6> read_mac(std::string_view which = "BASE_MAC");
    SecurityInfo get_security_info();
    // Crystal in whole MHz, from the UART divider the ROM's baud detection left.
    std::uint32_t get_crystal_freq();
    // Crystal in Hz as the model's crystal rule tells it (docs/chips.md).
    double crystal_hz();
    std::string get_chip_description();

    // ---- flash writing --------------------------------------------------------
    // Return the number of blocks the caller will send.
    std::uint32_t flash_begin(std::uint32_t size, std::uint32_t offset, bool begin_rom_encrypted = false);
    void flash_block(std::span<const std::uint8_t> data, std::uint32_t seq);
    // encrypted: through the chip's flash-encryption engine.
    void flash_block(std::span<const std::uint8_t> data, std::uint32_t seq, bool encrypted);
    void flash_encrypt_block(std::span<const std::uint8_t> data, std::uint32_t seq);
    void flash_finish(bool reboot = false);
    std::uint32_t flash_defl_begin(std::uint32_t raw_size, std::uint32_t compressed_size, std::uint32_t offset);
    // The chip cannot encrypt a deflated stream: encrypted_write throws FatalError.
    std::uint32_t flash_defl_begin(std::uint32_t raw_size, std::uint32_t compressed_size, std::uint32_t offset,
                                   bool encrypted_write);
    void flash_defl_block(std::span<const std::uint8_t> data, std::uint32_t seq,
                          Seconds timeout = Seconds{DEFAULT_TIMEOUT});
    void flash_defl_finish(bool reboot = false);
    std::string flash_md5sum(std::uint32_t offset, std::uint32_t size); // 32 lower-case hex digits
    void erase_flash();
    void erase_region(std::uint32_t offset, std::uint32_t size);
    // Progress callback gets (bytes so far, total); returning false stops the read.
    Bytes read_flash(std::uint32_t offset, std::uint32_t size,
                     const std::function<bool(std::size_t, std::size_t)>& progress = {});
    // Pulses EN with IO0 released so that the firmware runs (docs/protocol.md).
    void hard_reset();

    // ---- raw packets ------------------------------------------------------------
    // No caller lays out a packet itself: requests go out through the steps
    // above or command(), with the link library's checks.
    // Reads one answer packet (SLIP decoded); throws FatalError on time-out.
    Bytes read(Seconds timeout = Seconds{DEFAULT_TIMEOUT});
    // Request/answer with the checks of docs/protocol.md; returns (value, data without status).
    std::pair<std::uint32_t, Bytes> command(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t chk = 0,
                                            Seconds timeout = Seconds{DEFAULT_TIMEOUT});

    // The time-out of an operation on `size` bytes at `per_mb` seconds per MB.
    static Seconds timeout_per_mb(double per_mb, std::uint64_t size);

    // Answers the stub still owes for pipelined write requests (begins and
    // data blocks), and the wait for them; every other command waits first.
    std::size_t blocks_in_flight() const { return channel_.in_flight(); }
    void settle_pending() { channel_.settle(); }

protected:
    Loader(std::unique_ptr<serial::Transport> port);
    // Moves the port and the bytes already read into `to` (stub hand-over).
    void hand_over(Loader& to) { channel_.hand_over(to.channel_); }

    using Answer = CommandChannel::Answer;
    Answer exchange(protocol::Command op, std::span<const std::uint8_t> data, std::uint32_t chk, Seconds timeout,
                    const std::string& context = {}) {
        return channel_.exchange(op, data, chk, timeout, context);
    }
    // Only the stub takes pipelined writes.
    void send_block(protocol::Command op, std::span<const std::uint8_t> data, std::uint32_t seq, Seconds timeout,
                    const std::string& context) {
        channel_.send_block(op, data, seq, timeout, context, IS_STUB());
    }
    std::uint32_t begin_write(protocol::Command op, std::uint32_t erase_size, std::uint32_t sent_size,
                              std::uint32_t offset, bool encrypted);
    std::string where(const std::string& context) const { return channel_.where(context); }
    void require_stub(std::string_view what) const;

    CommandChannel channel_;
    std::uint32_t write_offset_ = 0; // offset of the current flash write, for messages
    std::uint32_t write_block_ = 0;  // its block size
    bool encrypted_write_ = false;
    bool accept_any_chip_ = false;     // detect_chip(): connect whatever answers
    std::uint32_t detected_magic_ = 0; // detect magic read by the last attempt; 0: none read
};

// Catalogue: the loader class of every chip model name ("ZAN7100", "ZAN50R1", ...).
// Throws FatalError for an unknown model.
LoaderFactory loader_class_for(std::string_view chip_model);
// A ROM (or, with stub, a stub) loader of the model on an already open port.
std::unique_ptr<Loader> loader_for_transport(std::string_view chip_model, std::unique_ptr<serial::Transport> port,
                                             bool stub = false);
// Opens the port, connects without knowing the model, reads the detect
// magic and returns the ROM loader of the chip found on the same port.
std::unique_ptr<Loader> detect_chip(const std::string& port, std::uint32_t baud,
                                    std::string_view mode = "default_reset", int attempts = 7);

// Utilities
Bytes pad_to(Bytes data, std::size_t alignment, std::uint8_t pad = 0xFF);
std::uint64_t flash_size_bytes(std::string_view size_text); // "4MB" -> 4194304; throws FatalError
constexpr std::uint64_t div_roundup(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

} // namespace zantool
