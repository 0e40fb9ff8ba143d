/*
 * Reads the chip's flash id, crystal and MAC through the loader into the shared identity, and
 * moves a running link to a higher baud. A failed flash id read ends in ChipFlashIDError, a failed
 * crystal read is logged and stored as 0, and an error from the MAC read goes straight to the
 * caller. For the baud change, the chip's UART divider is written first and the host port follows.
 */
#include "engine/zan7100_downloader.h"

#include "engine/console.h"
#include "engine/value_dict.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

namespace quorben::engine {

using zantool::Loader;

namespace {

struct HspiWrite {
    std::uint32_t addr, value, mask;
};
// Routes the flash through the HSPI pins, in this order.
constexpr HspiWrite kHspiWrites[] = {
    {0x60000804, 0x20, 0x130}, {0x60000808, 0x20, 0x130}, {0x6000080C, 0x20, 0x130},
    {0x60000810, 0x20, 0x130}, {0x3FF00028, 0x2, 0x2},    {0x60000800, 0x0, 0x300},
};
constexpr std::uint32_t kHspiDelayUs = 10;

} // namespace

// chip is passed as a copy, not moved, because loader_class_for(chip) reads it in the same
// argument list, whose evaluation order is not fixed.
ZAN7100Downloader::ZAN7100Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num)
    : ZAN7100Downloader(std::move(port), baud, std::move(name), chip, num, "uart", zantool::loader_class_for(chip)) {}

ZAN7100Downloader::ZAN7100Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode, zantool::LoaderFactory rom_)
    : Downloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode),
                 std::move(rom_)) {}

// baud must not be 0, and up to 104000000 it gives a divider of at least 1, which set_higher_baud
// needs because it divides by the result.
std::uint32_t ZAN7100Downloader::baud_divider(std::uint32_t baud) {
    // Nearest whole divider: the chip's real rate is then within half a
    // divider step of the request (921600 -> 56 -> 928571, +0.75 %).
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(kUartClockHz) / baud));
}

std::pair<std::string, std::string> ZAN7100Downloader::mac_texts(const std::array<std::uint8_t, 6>& m) {
    std::array<std::uint8_t, 6> soft_ap = m;
    // The cast wraps the last byte alone: 0xFF becomes 0x00 and m[4] stays as it was.
    soft_ap[5] = static_cast<std::uint8_t>(m[5] + 1);
    return {zantool::to_hex(m, {}, zantool::HexCase::Upper), zantool::to_hex(soft_ap, {}, zantool::HexCase::Upper)};
}

void ZAN7100Downloader::hspi_init(Loader& loader) {
    for (const auto& w : kHspiWrites) loader.write_reg(w.addr, w.value, w.mask, kHspiDelayUs);
}

// This ROM's flash access is readied by a write of size 0.
void ZAN7100Downloader::ready_rom_flash(Loader& loader) { loader.flash_begin(0, 0); }

void ZAN7100Downloader::get_flash_id(Loader& loader) {
    if (stop_requested()) return;
    // Readying the ROM, reading the id and decoding it share one try, so a standard exception from
    // any of them ends as the same ChipFlashIDError, with the cause attached.
    try {
        if (!loader.IS_STUB()) ready_rom_flash(loader);
        const FlashIdentity id = decode_flash_id(loader.flash_id());
        update_identity([&](ChipIdentity& c) {
            c.flash_manufacturer_id = id.manufacturer_id;
            c.flash_device_id = id.device_id;
        });
        append_log(fmt::format("manufacturer_id: 0x{:x}\n", id.manufacturer_id));
        append_log(fmt::format("device_id: 0x{:x}\n", id.device_id));
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipFlashIDError(chip, "get_flash_id", {std::current_exception()});
    }
}

void ZAN7100Downloader::get_crystal(Loader& loader) {
    if (stop_requested()) return;
    double freq = 0;
    try {
        // The UART divider register and the crystal rule are the chip table's.
        freq = loader.crystal_hz();
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "Read crystal");
        append_log(fmt::format("Read crystal: {}\n", e.what()));
        // The job goes on without a crystal value, and the 0 stored below replaces any earlier
        // reading.
        freq = 0;
    }
    update_identity([&](ChipIdentity& c) { c.crystal_freq = freq; });
}

bool ZAN7100Downloader::get_mac(Loader& loader) {
    const auto mac = loader.read_mac("BASE_MAC");
    auto [sta, ap] = mac_texts(mac);
    update_identity([&](ChipIdentity& c) {
        c.ZAN_MAC_STA = sta;
        c.ZAN_MAC_AP = ap;
        c.ZAN_MAC = sta;
    });
    return true;
}

void ZAN7100Downloader::zan_check_mac_and_efuse(Loader& loader) { Downloader::zan_check_mac_and_efuse(loader); }

void ZAN7100Downloader::set_higher_baud(Loader& loader, std::uint32_t baud) {
    const zantool::RegisterField& clkdiv = loader.chip().family->uart_divider;
    const std::uint32_t current = clkdiv.extract(loader.read_reg(clkdiv.addr));
    QB_LOG_DEBUG(logger, "chip baud div: {}\n", current);
    QB_LOG_DEBUG(logger, "chip baud: {}\n", current ? kUartClockHz / current : 0);
    // Integer division truncates here, while baud_divider rounds: for 460800 this logs 112 and 113
    // is written.
    QB_LOG_DEBUG(logger, "set div!!!: {}\n", kUartClockHz / baud);
    const std::uint32_t divider = baud_divider(baud);
    // The rate passed along is the one the divider really gives, 52000000 / 56 = 928571 for a
    // request of 921600, while the host port is then set to the requested figure.
    write_reg_chg_baud(loader, clkdiv.addr, divider, 0xFFFFFFF, 10000, kUartClockHz / divider);
    loader.port().set_baud(baud);
    // Bytes received around the switch may be garbled, so they are dropped before the next
    // exchange.
    loader.port().discard_input();
}

} // namespace quorben::engine
