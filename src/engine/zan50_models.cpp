/*
 * Holds what sets the second-generation models apart when a driver is built, when its MAC is read
 * and when it writes. The newer models take their fuse names and MAC reading from
 * ZAN50RMDownloader, and most of their constructors only hand their arguments down.
 * ZAN50V1Downloader differs: its constructor notes whether security was asked for and then
 * switches it off, and its write step acts on that note.
 */
#include "engine/zan50_models.h"

#include <fmt/format.h>

namespace quorben::engine {

using zantool::Loader;

ZAN50Downloader::ZAN50Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num)
    : ZAN50SerialDownloader(std::move(port), baud, std::move(name), std::move(chip), num, "uart") {}

ZAN50RMDownloader::ZAN50RMDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50SerialDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {
    // Set in the body, after the base constructor, so these replace the base's values. The erase
    // refusal builds its SecureFuseNames from them; a wrong name here would make it look at the
    // wrong fuse.
    flash_encrypt_enable_bits_name = "SPI_BOOT_CRYPT_CNT";
    secure_boot_enable_bit_name = "SECURE_BOOT_EN";
}

// Replaces the base's reading with one that compares no CRC, so it never sets ZAN_DL_EFUSE_ERROR
// and does not depend on efuse_check_enable.
bool ZAN50RMDownloader::get_mac(Loader& loader) {
    // No CRC is stored beside the MAC of these models, and no Ethernet MAC.
    const std::uint32_t reg = loader.MAC_EFUSE_REG();
    // The low word holds the last four bytes of the MAC, the next register the first two. With low
    // 0x33445566 and high 0x1122, mac_from_words gives 11 22 33 44 55 66; it ignores bits 16 to
    // 23, which the mask lets through.
    const std::uint32_t low = loader.read_reg(reg);
    const std::uint32_t high = loader.read_reg(reg + 4) & 0xFFFFFF;
    // The texts differ only in the last byte, which wraps without a carry: FE gives FE, FF, 00 and
    // 01. Passing false leaves ZAN_MAC_ETNET as it was.
    record_mac_texts(mac_texts_of(mac_from_words(low, high)), false);
    return true;
}

ZAN50L1Downloader::ZAN50L1Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

ZAN50M1Downloader::ZAN50M1Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

ZAN50R2Downloader::ZAN50R2Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

// Built on the R2 driver, and R51 on this one, so an override added to R2 reaches all three.
ZAN50R5Downloader::ZAN50R5Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50R2Downloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

ZAN50R51Downloader::ZAN50R51Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip,
                                       int num, std::string download_mode)
    : ZAN50R5Downloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

ZAN50M2Downloader::ZAN50M2Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

ZAN50R1Downloader::ZAN50R1Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

ZAN50V1Downloader::ZAN50V1Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {
    // This model provisions nothing. Settings that ask for it refuse the
    // download: a line that believes it ships encrypted chips must not get
    // plain ones that passed.
    security_asked_ = security_.secure_boot_en || security_.flash_encryption_en;
    // Must come after security_asked_ is taken, or the request would be lost. With
    // flash_encryption_en off, write_flash takes its plain path: no encrypted blocks, and the
    // image's own MD5 can be verified.
    security_.secure_boot_en = false;
    security_.flash_encryption_en = false;
    // These two do not count as asking for security: set alone, they are dropped and the download
    // goes on.
    security_.keys_save_enable = false;
    security_.burn_value_dict.clear();
}

// The refusal waits for the write instead of the constructor, so a driver with such settings can
// still be built. It comes before the base call, so no eFuse check or write has begun in this
// step.
void ZAN50V1Downloader::zan_write_flash(Loader& loader, MyParam& param, EfuseAccess* efuse) {
    if (security_asked_) {
        const std::string why = fmt::format(
            "{} has no secure boot or flash encryption provisioning: switch secure_boot_en and flash_encryption_en "
            "off in security.conf",
            chip);
        QB_LOG_ERROR(logger, "{}", why);
        append_log(why + "\n");
        // No exception is being handled here, so std::current_exception() would be null; the cause
        // is made by hand.
        throw ChipFlashDownloadError(chip, "zan_write_flash", {std::make_exception_ptr(zantool::FatalError(why))});
    }
    ZAN50RMDownloader::zan_write_flash(loader, param, efuse);
}

ZAN50R4Downloader::ZAN50R4Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50RMDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

} // namespace quorben::engine
