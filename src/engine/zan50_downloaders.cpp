/*
 * Puts an eFuse check in front of the family's flash write and its erase. Both checks open their
 * own eFuse view over the link and ask secure_refusal whether the chip's fuses and the download
 * list forbid the job. A refusal, like a failed eFuse read, is logged and leaves as a
 * SecurceEncryptCheckError, so a write that fails its check never reaches the base write step.
 */
#include "engine/zan50_downloaders.h"

#include "config/param_save_load.h"
#include "engine/secure_checks.h"
#include "link/efuse/efuse_commands.h"

#include <fmt/format.h>

namespace quorben::engine {

using zantool::Loader;

// chip is copied into the base, not moved, because loader_class_for(chip) reads it in the same
// call and the order of the arguments is not fixed.
ZAN50SerialDownloader::ZAN50SerialDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip,
                                             int num, std::string download_mode)
    : ZAN7100Downloader(std::move(port), baud, std::move(name), chip, num, std::move(download_mode),
                        zantool::loader_class_for(chip)) {
    flash_write_force_enable = config::conf_get_bool("SECURE OTHER CONFIG", "flash_force_write_enable",
                                                     flash_write_force_enable, this->chip, "security");
}

void ZAN50SerialDownloader::zan_write_flash(Loader& loader, MyParam& param, EfuseAccess* efuse) {
    // A chip in secure download mode is written over its ROM alone: the job
    // reads no eFuses from it, and its ROM limits what a host may do.
    if (!loader.secure_download_mode && !flash_write_force_enable) {
        // The refusal is thrown inside the try on purpose: the handler below then gives it the
        // same log lines and error type as a failed eFuse read, with the cause kept inside.
        try {
            const auto commands = zanefuse::efuse_interface::init_commands(loader, {.do_not_confirm = true});
            if (auto refusal = secure_refusal(commands->efuses(), secure_fuse_names(chip), SecureJob::Download, dl_list))
                throw zantool::FatalError(*refusal);
        } catch (const std::exception& e) {
            QB_LOG_ERROR(logger, "ZAN50 efuse secure check fail:{}", e.what());
            append_log(fmt::format("ZAN50 efuse secure check fail:{}\n", e.what()));
            throw SecurceEncryptCheckError(chip, "zan_write_flash", {std::current_exception()});
        }
    }
    // Names Downloader directly, so an override in ZAN7100Downloader would be passed over. The
    // caller's efuse goes on untouched; the check above does not use it.
    Downloader::zan_write_flash(loader, param, efuse);
}

void ZAN50SerialDownloader::erase_refusal_check(Loader& loader) {
    // Not even the force-write setting lifts these: an erase cannot help a
    // secured chip and loses what it holds.
    try {
        // Secure download mode is not exempt here as it is for a write: the eFuse read is tried,
        // and if it throws, the erase is refused.
        const auto commands = zanefuse::efuse_interface::init_commands(loader, {.do_not_confirm = true});
        if (auto refusal = secure_refusal(commands->efuses(), secure_fuse_names(chip), SecureJob::Erase, dl_list))
            throw zantool::FatalError(*refusal);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "{} efuse secure check fail", chip);
        append_log(fmt::format("{} efuse secure check fail: {}\n", chip, e.what()));
        throw SecurceEncryptCheckError(chip, "flash_erase_func", {std::current_exception()});
    }
}

ZAN50Downloader::ZAN50Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num)
    : ZAN50SerialDownloader(std::move(port), baud, std::move(name), std::move(chip), num, "uart") {}

ZAN50RMDownloader::ZAN50RMDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                                     std::string download_mode)
    : ZAN50SerialDownloader(std::move(port), baud, std::move(name), std::move(chip), num, std::move(download_mode)) {}

} // namespace quorben::engine
