// The secure family (second-generation chips). The tree is in place; the
// security provisioning (secured download, eFuse steps) is not built yet, so
// these drivers run the first-generation steps on their own loader class,
// behind the refusals that keep an already-secured chip from being written
// over or erased.
#pragma once

#include "engine/zan7100_downloader.h"

namespace quorben::engine {

class ZAN50SerialDownloader : public ZAN7100Downloader {
protected:
    ZAN50SerialDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                          std::string download_mode);
    std::string config_voltage() const override { return config_voltage_; }
    void zan_write_flash(zantool::Loader& loader, MyParam& param, EfuseAccess* efuse) override;
    void erase_refusal_check(zantool::Loader& loader) override;

    std::string config_voltage_ = "OFF";
    // security.conf: lets a download go on over a chip that is already secured
    // (an erase is refused all the same).
    bool flash_write_force_enable = false;
};

class ZAN50Downloader : public ZAN50SerialDownloader {
public:
    ZAN50Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                    std::string chip = "ZAN50", int num = 1);
};

class ZAN50RMDownloader : public ZAN50SerialDownloader {
protected:
    ZAN50RMDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                      std::string download_mode);
};

#define QUORBEN_ZAN50_MODEL(Class, Base, Model)                                                                        \
    class Class : public Base {                                                                                        \
    public:                                                                                                            \
        Class(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",                        \
              std::string chip = Model, int num = 1, std::string download_mode = "uart")                               \
            : Base(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}          \
    }

QUORBEN_ZAN50_MODEL(ZAN50L1Downloader, ZAN50RMDownloader, "ZAN50L1");
QUORBEN_ZAN50_MODEL(ZAN50M1Downloader, ZAN50RMDownloader, "ZAN50M1");
QUORBEN_ZAN50_MODEL(ZAN50R2Downloader, ZAN50RMDownloader, "ZAN50R2");
QUORBEN_ZAN50_MODEL(ZAN50R5Downloader, ZAN50R2Downloader, "ZAN50R5");
QUORBEN_ZAN50_MODEL(ZAN50R51Downloader, ZAN50R5Downloader, "ZAN50R51");
QUORBEN_ZAN50_MODEL(ZAN50M2Downloader, ZAN50RMDownloader, "ZAN50M2");
QUORBEN_ZAN50_MODEL(ZAN50R1Downloader, ZAN50RMDownloader, "ZAN50R1");
QUORBEN_ZAN50_MODEL(ZAN50V1Downloader, ZAN50RMDownloader, "ZAN50V1");
QUORBEN_ZAN50_MODEL(ZAN50R4Downloader, ZAN50RMDownloader, "ZAN50R4");

#undef QUORBEN_ZAN50_MODEL

} // namespace quorben::engine
