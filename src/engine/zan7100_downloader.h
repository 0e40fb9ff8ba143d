// Driver of the first-generation chip ZAN7100, and base of the secure family.
#pragma once

#include "engine/downloader.h"

namespace quorben::engine {

class ZAN7100Downloader : public Downloader {
public:
    // frame (the owner window) and the initial port/baud are not used by any
    // step: every job gets its own port and baud.
    ZAN7100Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN7100", int num = 1);

    static constexpr std::uint32_t kUartClockHz = 52'000'000;
    // Divider written for `baud` and the baud the chip then really runs at.
    static std::uint32_t baud_divider(std::uint32_t baud);
    // MAC texts from the six base-MAC bytes: station, soft-AP (last byte + 1, no carry).
    static std::pair<std::string, std::string> mac_texts(const std::array<std::uint8_t, 6>& mac);

protected:
    ZAN7100Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                      std::string download_mode, zantool::LoaderFactory rom);

    void hspi_init(zantool::Loader& loader) override;
    void get_flash_id(zantool::Loader& loader) override;
    // Readies the ROM's flash access before the id is read (the stub needs nothing).
    virtual void ready_rom_flash(zantool::Loader& loader);
    void get_crystal(zantool::Loader& loader) override;
    bool get_mac(zantool::Loader& loader) override;
    void set_higher_baud(zantool::Loader& loader, std::uint32_t baud) override;
    void zan_check_mac_and_efuse(zantool::Loader& loader) override;
};

} // namespace quorben::engine
