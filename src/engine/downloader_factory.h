// The engine class of a chip model, as the per-port panel and the headless
// tool create it.
#pragma once

#include "engine/downloader.h"

#include <memory>
#include <string_view>

namespace quorben::engine {

// chip_model: any name of the chip table ("ZAN7100", "ZAN50M1", "ZAN50-M1").
// Models without a USB load mode (ZAN7100, ZAN50, ZAN50-R1) always work over
// "uart"; the others get `download_mode`. Throws std::invalid_argument for
// an unknown model. The engine is built in one read pass of the settings
// (config/settings_read_pass.h): each settings file is parsed once.
std::unique_ptr<Downloader> make_downloader(std::string_view chip_model, std::string_view name, int num,
                                            std::string_view download_mode = "uart");

} // namespace quorben::engine
