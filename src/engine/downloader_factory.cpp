/*
 * Looks up a chip name in the chip table and builds the downloader class for that chip, returned
 * as the base type. The table entry, not the caller's text, supplies the model name and decides
 * whether the requested download mode counts. A name the table lacks and an id without a class
 * here both end in std::invalid_argument, so the returned pointer is never null.
 */
#include "engine/downloader_factory.h"

#include "config/settings_read_pass.h"
#include "engine/zan50_models.h"
#include "link/chip_table.h"

#include <stdexcept>

namespace quorben::engine {

std::unique_ptr<Downloader> make_downloader(std::string_view chip_model, std::string_view name, int num,
                                            std::string_view download_mode) {
    using zantool::ChipId;
    const zantool::ChipInfo* info = zantool::find_chip(chip_model);
    if (info == nullptr) throw std::invalid_argument("unknown chip model \"" + std::string(chip_model) + "\"");
    // The engine gets the table's spelling of the model, whichever accepted name the caller
    // passed; the error texts quote the caller's.
    const std::string n(name), model(info->model);
    // The load mode "usb" exists only where the chip table allows it.
    const std::string mode(info->usb_load_mode ? download_mode : std::string_view("uart"));
    // An engine reads some twenty settings of its panel file and utility.conf: each file is parsed once.
    const config::SettingsReadPass pass;
    // Without a default label, an id that has no case leaves the switch and reaches the throw
    // below. The constructors run inside these return statements, so the read pass must be
    // declared before them; it ends with this function.
    switch (info->id) {
        case ChipId::ZAN7100:
            return std::make_unique<ZAN7100Downloader>("COM6", 115200, n, model, num);
        case ChipId::ZAN50:
            return std::make_unique<ZAN50Downloader>("COM6", 115200, n, model, num);
        case ChipId::ZAN50M1:
            return std::make_unique<ZAN50M1Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50R2:
            return std::make_unique<ZAN50R2Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50M2:
            return std::make_unique<ZAN50M2Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50R1:
            return std::make_unique<ZAN50R1Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50R5:
            return std::make_unique<ZAN50R5Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50L1:
            return std::make_unique<ZAN50L1Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50V1:
            return std::make_unique<ZAN50V1Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50R51:
            return std::make_unique<ZAN50R51Downloader>("COM6", 115200, n, model, num, mode);
        case ChipId::ZAN50R4:
            return std::make_unique<ZAN50R4Downloader>("COM6", 115200, n, model, num, mode);
    }
    throw std::invalid_argument("no driver for chip model \"" + std::string(chip_model) + "\"");
}

} // namespace quorben::engine
