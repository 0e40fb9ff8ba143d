// The family's write step: the flash-encryption precondition, compression
// off under flash encryption, encrypted writes once the chip holds its key,
// and no read-back verification of what the chip stores encrypted.
#include "engine/console.h"
#include "engine/zan50_serial_downloader.h"
#include "link/efuse/chip_state.h"

#include <fmt/format.h>

namespace quorben::engine {

using zantool::Loader;

namespace {

constexpr std::uint32_t kExpectedCryptConfig = 15;
constexpr std::uint32_t kEncryptedWriteBlockMultiple = 32;

} // namespace

bool ZAN50SerialDownloader::write_flash(Loader& loader, MyParam& param) {
    set_total_len(0);
    const bool encryption = security_.flash_encryption_en;
    if (encryption && !loader.secure_download_mode) {
        // Each unmet condition is named before the write is refused.
        bool refused = false;
        if (is_zan50_link(loader)) {
            const std::uint32_t config = zanefuse::get_flash_crypt_config(loader);
            if (config != kExpectedCryptConfig) {
                console_line(fmt::format("\nWARNING: Unexpected FLASH_CRYPT_CONFIG value {:#x}", config));
                refused = true;
            }
        }
        if (!zanefuse::is_flash_encryption_key_valid(loader)) {
            console_line("\nFlash encryption key is not programmed");
            console_line("\nMake sure flash encryption is enabled correctly, refer to Flash Encryption documentation");
            refused = true;
        }
        if (loader.FLASH_WRITE_SIZE() % kEncryptedWriteBlockMultiple != 0) {
            console_line("\nWARNING - Flash write address is not aligned to the recommeded 32 bytes");
            refused = true;
        }
        if (refused) throw zantool::FatalError("Incorrect efuse setting: aborting flash write");
    }
    if (encryption && param.compress) {
        // The chip cannot encrypt a deflated stream; this stays off for the
        // driver's later jobs too.
        console_line("\nWARNING: - compress and encrypt options are mutually exclusive ");
        console_line("Will flash uncompressed");
        param.compress = false;
    }
    WriteOptions options;
    // A first provisioning sends the images the host encrypted; afterwards the
    // chip encrypts with the key it holds.
    options.encrypted = encryption && !flash_encryption_1st_boot;
    // What the flash holds is cipher text: neither an MD5 read-back nor a
    // comparison for skipping can match the plain image.
    options.verify = !encryption;
    options.may_skip_unchanged = !encryption;
    return write_images(loader, param, options);
}

} // namespace quorben::engine
