/*
 * Maps a chip model to the fuse names and boot-loader offset that matter for it, then reads those
 * fuses through the eFuse view to decide whether a job must be refused.
 */
#include "engine/secure_checks.h"

#include "link/chip_table.h"
#include "link/efuse/efuse_commands.h"

#include <algorithm>
#include <array>

namespace quorben::engine {

namespace {

struct ModelRow {
    std::string_view chip;
    std::string_view crypt_cnt;
    std::string_view secure_boot;
};

// Only the fuse names differ per model; the newer models share one scheme.
constexpr std::array kRows{
    ModelRow{"ZAN50", "FLASH_CRYPT_CNT", "ABS_DONE_0"},
};
constexpr ModelRow kNewerScheme{"", "SPI_BOOT_CRYPT_CNT", "SECURE_BOOT_EN"};

} // namespace

SecureFuseNames secure_fuse_names(std::string_view chip) {
    const auto row = std::ranges::find(kRows, chip, &ModelRow::chip);
    // A chip text without a row of its own takes the newer scheme, so an unknown model raises no
    // error here.
    const ModelRow& r = row != kRows.end() ? *row : kNewerScheme;
    // The boot loader stands where the chip table says the ROM boots it from.
    const zantool::ChipInfo* info = zantool::find_chip(chip);
    // With no chip table entry the offset is 0, and an image listed at 0 then counts as the boot
    // loader.
    return SecureFuseNames{r.crypt_cnt, r.secure_boot, info ? info->bootloader_offset : 0};
}

std::optional<std::string> secure_refusal(const zanefuse::EfuseView& efuses, const SecureFuseNames& names,
                                          SecureJob job, const DownloadList& list) {
    // Tested first, so this refusal wins when both features are on, whatever the job or list.
    if (efuses.get(names.crypt_cnt).as_int() % kCryptCntModulus == 1)
        return "Already flash encryption,NOT allow download again!!!";
    if (efuses.get(names.secure_boot).as_int() == 1) {
        const bool replaces_boot_loader =
            std::ranges::any_of(list, [&](const DownloadEntry& e) { return e.offset == names.bootloader_offset; });
        if (job == SecureJob::Erase || replaces_boot_loader)
            return "Already secure boot, NOT Allow download bootloader again!!!";
    }
    return std::nullopt;
}

} // namespace quorben::engine
