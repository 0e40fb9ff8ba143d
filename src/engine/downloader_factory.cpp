#include "engine/downloader_factory.h"

#include "engine/zan50_downloaders.h"

#include <stdexcept>

namespace quorben::engine {

std::unique_ptr<Downloader> make_downloader(std::string_view chip_model, std::string_view name, int num,
                                            std::string_view download_mode) {
    const std::string n(name), mode(download_mode);
    if (chip_model == "ZAN7100") return std::make_unique<ZAN7100Downloader>("COM6", 115200, n, "ZAN7100", num);
    if (chip_model == "ZAN50") return std::make_unique<ZAN50Downloader>("COM6", 115200, n, "ZAN50", num);
#define QB_MODEL(Model, Class)                                                                                         \
    if (chip_model == Model) return std::make_unique<Class>("COM6", 115200, n, Model, num, mode);
    QB_MODEL("ZAN50M1", ZAN50M1Downloader)
    QB_MODEL("ZAN50R2", ZAN50R2Downloader)
    QB_MODEL("ZAN50M2", ZAN50M2Downloader)
    QB_MODEL("ZAN50R1", ZAN50R1Downloader)
    QB_MODEL("ZAN50R5", ZAN50R5Downloader)
    QB_MODEL("ZAN50L1", ZAN50L1Downloader)
    QB_MODEL("ZAN50V1", ZAN50V1Downloader)
    QB_MODEL("ZAN50R51", ZAN50R51Downloader)
    QB_MODEL("ZAN50R4", ZAN50R4Downloader)
#undef QB_MODEL
    throw std::invalid_argument("unknown chip model \"" + std::string(chip_model) + "\"");
}

} // namespace quorben::engine
