#include "engine/secure_checks.h"

#include "link/efuse/efuse_commands.h"

#include <algorithm>
#include <array>

namespace quorben::engine {

namespace {

struct ModelRow {
    std::string_view chip;
    SecureFuseNames names;
};

constexpr SecureFuseNames kNewerScheme{"SPI_BOOT_CRYPT_CNT", "SECURE_BOOT_EN", 0};

constexpr std::array kRows{
    ModelRow{"ZAN50", {"FLASH_CRYPT_CNT", "ABS_DONE_0", 0x1000}},
    ModelRow{"ZAN50M1", {"SPI_BOOT_CRYPT_CNT", "SECURE_BOOT_EN", 0x1000}},
    ModelRow{"ZAN50R4", {"SPI_BOOT_CRYPT_CNT", "SECURE_BOOT_EN", 0x2000}},
};

} // namespace

const SecureFuseNames& secure_fuse_names(std::string_view chip) {
    const auto row = std::ranges::find(kRows, chip, &ModelRow::chip);
    return row != kRows.end() ? row->names : kNewerScheme;
}

std::optional<std::string> secure_refusal(const zanefuse::EfuseView& efuses, const SecureFuseNames& names,
                                          SecureJob job, const DownloadList& list) {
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
