#include "engine/zan50_downloaders.h"

namespace quorben::engine {

ZAN50SerialDownloader::ZAN50SerialDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip,
                                             int num, std::string download_mode)
    : ZAN7100Downloader(std::move(port), baud, std::move(name), chip, num, std::move(download_mode),
                        zantool::loader_class_for(chip)) {}

ZAN50Downloader::ZAN50Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num)
    : ZAN50SerialDownloader(std::move(port), baud, std::move(name), std::move(chip), num, "uart") {}

ZAN50RMDownloader::ZAN50RMDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50SerialDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

} // namespace quorben::engine
