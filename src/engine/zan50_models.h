// One driver class per second-generation model. ZAN50 keeps the family's
// own eFuse scheme; the newer models (ZAN50RMDownloader and below) share a
// 3-bit encryption counter, one secure-boot bit, generic key blocks with
// purposes and secure boot version 2. The constants and tables that differ
// come from the chip table and security_settings.
#pragma once

#include "engine/zan50_serial_downloader.h"

namespace quorben::engine {

class ZAN50Downloader : public ZAN50SerialDownloader {
public:
    // Always "uart": this model has no other load mode.
    ZAN50Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                    std::string chip = "ZAN50", int num = 1);
};

class ZAN50RMDownloader : public ZAN50SerialDownloader {
protected:
    ZAN50RMDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                      std::string download_mode);

    bool get_mac(zantool::Loader& loader) override;
    std::uint64_t crypt_cnt_target() const override;
    void enable_flash_crypt(zantool::Loader& loader, const zanefuse::EfuseView& efuses) override;
    void enable_secure_boot(zantool::Loader& loader, const zanefuse::EfuseView& efuses) override;
    void zan_burn_security_key(zantool::Loader& loader, const zanefuse::EfuseView& efuses) override;
    void save_encrypt_keys() override;
};

class ZAN50L1Downloader : public ZAN50RMDownloader {
public:
    ZAN50L1Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50L1", int num = 1, std::string download_mode = "uart");
};

class ZAN50M1Downloader : public ZAN50RMDownloader {
public:
    ZAN50M1Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50M1", int num = 1, std::string download_mode = "uart");
};

class ZAN50R2Downloader : public ZAN50RMDownloader {
public:
    ZAN50R2Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50R2", int num = 1, std::string download_mode = "uart");
};

class ZAN50R5Downloader : public ZAN50R2Downloader {
public:
    ZAN50R5Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50R5", int num = 1, std::string download_mode = "uart");
};

class ZAN50R51Downloader : public ZAN50R5Downloader {
public:
    ZAN50R51Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                       std::string chip = "ZAN50R51", int num = 1, std::string download_mode = "uart");
};

class ZAN50M2Downloader : public ZAN50RMDownloader {
public:
    ZAN50M2Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50M2", int num = 1, std::string download_mode = "uart");
};

class ZAN50R1Downloader : public ZAN50RMDownloader {
public:
    ZAN50R1Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50R1", int num = 1, std::string download_mode = "uart");
};

// Provisions nothing: its downloads are plain, behind the same refusals.
class ZAN50V1Downloader : public ZAN50RMDownloader {
public:
    ZAN50V1Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50V1", int num = 1, std::string download_mode = "uart");

protected:
    void zan_write_flash(zantool::Loader& loader, MyParam& param, EfuseAccess* efuse) override;

private:
    // Secure boot or flash encryption switched on in the settings, which this model cannot provision.
    bool security_asked_ = false;
};

class ZAN50R4Downloader : public ZAN50RMDownloader {
public:
    ZAN50R4Downloader(std::string port = "COM6", std::uint32_t baud = 115200, std::string name = "spi",
                      std::string chip = "ZAN50R4", int num = 1, std::string download_mode = "uart");
};

} // namespace quorben::engine
