// One attached chip with what is soldered to it: its eFuses, its flash part
// (array and SPI command side) and its register space. Built fresh when a new
// chip is attached; its files live in the state folder.
#pragma once

#include "efuse/efuse_device.h"
#include "models.h"
#include "nor_flash.h"
#include "register_bus.h"
#include "spi_flash.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vchip {

struct BoardConfig {
    const ChipModel* model = nullptr;
    std::filesystem::path state_dir;
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t flash_id = 0;
    std::uint64_t flash_size = 0;
    bool download_disabled = false;
    bool secure_download_mode = false;
    bool bad_mac_crc = false;
    bool already_secured = false;
    // A new flash file starts with a valid boot-loader header, as on a board
    // programmed before (for tests of the firmware's side without a download).
    bool programmed = false;
    EfuseFaults efuse_faults;
};

// Flash size that a JEDEC capacity byte announces; nullopt when unknown.
[[nodiscard]] std::optional<std::uint64_t> flash_size_from_id(std::uint32_t jedec_id);

class Board {
public:
    explicit Board(const BoardConfig& cfg);

    const ChipModel& model() const { return model_; }
    EfuseDevice& efuse() { return efuse_; }
    NorFlash& flash() { return flash_; }
    SpiFlashDevice& spi() { return spi_; }
    RegisterBus& regs() { return regs_; }

    // The array as the chip reads it: all ones while the part sleeps.
    [[nodiscard]] std::vector<std::uint8_t> read_array(std::uint32_t offset, std::uint32_t len) const;
    void save();

private:
    static EfuseConfig efuse_config(const BoardConfig& cfg);

    const ChipModel& model_;
    const bool new_flash_; // no flash file in the state folder yet
    EfuseDevice efuse_;
    NorFlash flash_;
    SpiFlashDevice spi_;
    RegisterBus regs_;
};

} // namespace vchip
