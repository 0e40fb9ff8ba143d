// Refusals of the second-generation chips: a chip whose flash encryption or
// secure boot is already on must not be written over (its boot loader or its
// plain images would no longer boot) nor erased. The facts come from the
// chip's eFuses; which fuses count differs per model, and the boot-loader
// offset is the chip table's.
#pragma once

#include "engine/download_list.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zanefuse {
class EfuseView;
}

namespace quorben::engine {

struct SecureFuseNames {
    std::string_view crypt_cnt;   // counter whose parity says flash encryption is on
    std::string_view secure_boot; // bit that says secure boot is on
    std::uint32_t bootloader_offset;
};

// The fuses of a dash-less model text ("ZAN50", "ZAN50R4", ...) and its
// boot-loader offset from the chip table.
SecureFuseNames secure_fuse_names(std::string_view chip);

// Counter values this program burns (1, 7, 31, 127) give 1; a counter that was
// switched off again (3, 15, 63) gives 0.
inline constexpr std::uint64_t kCryptCntModulus = 3;

enum class SecureJob { Download, Erase };

// The refusal text for this job on a chip with these fuses, or nullopt when
// the job may go on. A download is refused for secure boot only when it would
// replace the boot loader; an erase always is. Throws what the eFuse view
// throws when a fuse cannot be read.
std::optional<std::string> secure_refusal(const zanefuse::EfuseView& efuses, const SecureFuseNames& names,
                                          SecureJob job, const DownloadList& list);

} // namespace quorben::engine
