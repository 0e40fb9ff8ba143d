// The workspace's flash settings ("FLASH_CRYSTAL" of its file): whether images
// stay unchanged, and the SPI speed and mode indexes the header patch uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

struct FlashSettings {
    int disable_change_bin = 1; // 1: images go out unchanged; 0: the boot-loader header is patched
    int speed = 0;              // SPI SPEED index: 40MHz, 26.7MHz, 20MHz, 80MHz
    int mode = 2;               // SPI MODE index: QIO, QOUT, DIO, DOUT, FASTRD
    bool patch_enabled() const { return disable_change_bin == 0; }
};

// Brings stored values into range: a speed or mode without a table entry
// falls back to its default, and any non-zero switch counts as 1, so the patch
// and the engine's flash-size update agree. Each correction adds a note.
FlashSettings normalized(FlashSettings raw, std::vector<std::string>* notes = nullptr);

// Reads SPICFGDIS, SPISPEED, SPIMODE from the panel file of `name` ("spi",
// "hspi", "multi"); missing or malformed keys take their defaults and are
// written back by the store. Out-of-range values are normalized (not rewritten).
FlashSettings load_flash_settings(std::string_view chip, std::string_view name,
                                  std::vector<std::string>* notes = nullptr);
// Writes the three keys in one save; false when the file cannot be written.
bool save_flash_settings(std::string_view chip, std::string_view name, const FlashSettings& s);

} // namespace quorben::workspace
