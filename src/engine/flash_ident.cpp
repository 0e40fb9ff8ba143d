// Flash identification steps: header size update, XMC wake-up, flash
// parameters on the ROM path, HSPI set-up, MAC check, status read.
#include "config/file_io.h"
#include "engine/console.h"
#include "engine/downloader.h"
#include "engine/value_dict.h"

#include <fmt/format.h>

#include <thread>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;

// Runs before the write step digests the images, because the patched header goes back to the same
// path and those digests must cover it. Only an image placed at the boot-loader offset is touched.
void Downloader::update_flash_size(Loader& loader) {
    if (job_.not_chg_bin) return;
    const int device_id = identity().flash_device_id;
    for (const auto& [path, offset] : job_.list) {
        if (offset != loader.BOOTLOADER_FLASH_OFFSET()) continue;
        auto image = config::read_file_or_throw<std::vector<std::uint8_t>>(path, config::kMaxImageFileBytes);
        // Only NotAnImage leaves the file alone; any other result falls through to the rewrite
        // below.
        if (patch_header_flash_size(image, loader.chip(), device_id) == HeaderPatch::NotAnImage) {
            console_line(fmt::format("Warning: Image file at 0x{:x} doesn't look like an image file, so not changing "
                                     "any flash settings.",
                                     offset));
            continue;
        }
        // A working copy, rebuilt at every start: no flush to the disk.
        config::replace_file(path, image, config::FileMode::keep_or(0644), config::Durability::Scratch);
    }
}

// The command sequence is sent only when the flash id does not pass as XMC but the SFDP data names
// that vendor; in all other cases the flash is left as it is.
void Downloader::flash_xmc_startup(Loader& loader) {
    if (is_xmc_chip_strict(loader.flash_id())) return;
    if (loader.read_spiflash_sfdp(0x10, 8) != XMC_VENDOR_ID) return;
    loader.run_spiflash_command(0xB9);
    loader.run_spiflash_command(0x79);
    loader.run_spiflash_command(0xFF);
    std::this_thread::sleep_for(2ms);
    loader.run_spiflash_command(0xAB);
    std::this_thread::sleep_for(20us);
    if (!is_xmc_chip_strict(loader.flash_id())) console_line("WARNING: flash boot-up fix failed.");
    console_line("flash chip boot-up successful!");
}

// The size sent is a fixed 16777216 bytes, independent of the detected flash id and the configured
// size.
void Downloader::zan_flash_spi_param_set(Loader& loader) {
    append_log("SET FLASH PARAMS\n");
    loader.flash_set_parameters(16 * 1024 * 1024);
}

// Does nothing unless the job uses HSPI and no stop is pending. A failure is printed, then wrapped
// so that the caller sees which step failed with the original exception as its cause.
void Downloader::zan_switch_hspi_mode(Loader& loader) {
    if (!is_hspi() || stop_requested()) return;
    try {
        hspi_init(loader);
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipHspiError(chip, "zan_switch_hspi_mode", {std::current_exception()});
    }
}

// get_mac can fail in two ways, by returning false or by throwing, and both end in the same error.
// After a plain false the cause stays a null exception_ptr, so code that reads it must test it
// before rethrowing.
void Downloader::zan_check_mac_and_efuse(Loader& loader) {
    if (stop_requested()) return;
    bool ok = false;
    std::exception_ptr cause;
    try {
        ok = get_mac(loader);
    } catch (const std::exception& e) {
        console_line(e.what());
        cause = std::current_exception();
    }
    if (!ok) throw ChipEfuseCheckError(chip, "zan_check_mac_and_efuse", {cause});
}

std::uint32_t Downloader::read_flash_status(Loader& loader) { return loader.read_status(3); }

} // namespace quorben::engine
