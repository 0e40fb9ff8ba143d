#include "board.h"

namespace vchip {

std::optional<std::uint64_t> flash_size_from_id(std::uint32_t jedec_id) {
    const std::uint8_t cap = static_cast<std::uint8_t>(jedec_id >> 16);
    // 0x12..0x1C: 2^cap bytes; 0x20..0x22 continue at 64 MB; 0x32..0x3A are
    // 256 KB..64 MB on some makers' parts.
    if (cap >= 0x12 && cap <= 0x1C) return std::uint64_t{1} << cap;
    if (cap >= 0x20 && cap <= 0x22) return std::uint64_t{64} * 1024 * 1024 << (cap - 0x20);
    if (cap >= 0x32 && cap <= 0x3A) return std::uint64_t{256} * 1024 << (cap - 0x32);
    return std::nullopt;
}

EfuseConfig Board::efuse_config(const BoardConfig& cfg) {
    EfuseConfig e;
    e.model = std::string(cfg.model->model);
    e.mac = cfg.mac;
    e.bad_mac_crc = cfg.bad_mac_crc;
    e.already_secured = cfg.already_secured;
    e.download_disabled = cfg.download_disabled;
    e.secure_download_mode = cfg.secure_download_mode;
    return e;
}

Board::Board(const BoardConfig& cfg)
    : model_(*cfg.model),
      new_flash_(!std::filesystem::exists(cfg.state_dir / "flash.bin")),
      efuse_(efuse_config(cfg), cfg.state_dir, cfg.efuse_faults),
      flash_(cfg.state_dir / "flash.bin", cfg.flash_size),
      spi_(cfg.flash_id, static_cast<std::uint32_t>(cfg.flash_size)),
      regs_(model_, efuse_) {
    if (cfg.programmed && new_flash_) {
        // The magic byte, one segment, the flash settings byte pair.
        const std::uint8_t header[] = {0xE9, 0x01, 0x02, 0x20, 0x00, 0x00, 0x08, 0x40};
        flash_.program(efuse_.bootloader_offset(), header);
    }
}

std::vector<std::uint8_t> Board::read_array(std::uint32_t offset, std::uint32_t len) const {
    if (!spi_.array_awake()) {
        (void)flash_.view(offset, len); // same range check as a real read
        return std::vector<std::uint8_t>(len, 0xFF);
    }
    return flash_.read(offset, len);
}

void Board::save() {
    flash_.sync();
    efuse_.save();
}

} // namespace vchip
