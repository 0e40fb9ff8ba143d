// The engine class of a chip model, as the per-port panel and the headless
// tool create it.
#pragma once

#include "engine/downloader.h"

#include <memory>
#include <string_view>

namespace quorben::engine {

// chip_model: dash-less catalogue name ("ZAN7100", "ZAN50M1", ...).
// ZAN7100 and ZAN50 always work over "uart"; the others get `download_mode`.
// Throws std::invalid_argument for an unknown model.
std::unique_ptr<Downloader> make_downloader(std::string_view chip_model, std::string_view name, int num,
                                            std::string_view download_mode = "uart");

} // namespace quorben::engine
