// What a secured download will do, built whole before its first one-way
// change (a key file replaced, an eFuse burnt): every key at the length its
// chip takes, every file it reads, every image as it will be written, the
// boot loader checked against the key or digest the chip will trust. A fault
// found while building it names the input at fault and leaves the chip and
// the key files as they were.
#pragma once

#include "engine/download_list.h"
#include "link/efuse/efuse_tables.h"
#include "link/errors.h"
#include "link/secure/secret.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorben::engine {

namespace fs = std::filesystem;

// A key file of the plan: its bytes, held until the plan runs, and where they
// are kept (a file of the chip's own, named by its MAC). `given` files are the
// operator's and are never written.
struct PlannedKey {
    zansecure::SecretBytes bytes;
    fs::path file;
    bool given = false;
};

struct ProvisionPlan {
    // The flash-encryption key to burn and to encrypt the images with;
    // nullopt when encryption is off or the chip already holds its key.
    std::optional<PlannedKey> flash_key;
    // A chip that holds its key already (a download lost after its key burn,
    // forced now): that key, as the lost download kept it in the chip's key
    // file. It verifies the write; it is neither burnt nor written.
    std::optional<PlannedKey> held_flash_key;
    // The secure-boot key (version 1) or public key digest (version 2) to burn.
    std::optional<PlannedKey> boot_key;
    // Version 1: the signing key its secure-boot key is derived from.
    std::optional<PlannedKey> signing_key;
    // The record key file, checked; nullopt when records are plain or off.
    std::optional<fs::path> record_key;
    // The images as they go into the flash: digested, encrypted on the host.
    DownloadList images;
    // Each host-encrypted image before its encryption, by flash offset.
    std::map<std::uint32_t, std::string> plain_images;
};

// A plan that cannot be built: what() names the input at fault in the
// operator's words (a settings key, a file as configured, a fuse).
class PlanRefusal : public zantool::FatalError {
public:
    using zantool::FatalError::FatalError;
};

// The key of a key file, read whole; a missing or unreadable file is a
// PlanRefusal that names it as configured.
[[nodiscard]] zansecure::SecretBytes read_given_key(const fs::path& path, std::string_view what,
                                                    std::string_view configured);

// Refuses a key whose length the chip does not take for `purpose` (eFuse
// tables; `coding_scheme` counts on ZAN50 only). `input` names the key.
void require_key_length(zanefuse::ChipId model, std::string_view purpose, std::uint64_t coding_scheme, std::size_t size,
                        std::string_view input);

// Refuses an AES-XTS key (32 or 64 bytes) whose two halves are equal: such a
// key encrypts every unit the same way whatever its address.
void require_distinct_xts_halves(std::span<const std::uint8_t> key, std::string_view input);

// Why a chip with secure boot would refuse this boot loader (as written,
// before any encryption) at its next reset; nullopt when it boots it.
// Version 1: `trusted` is the secure-boot key and `image` goes to offset 0;
// version 2: `trusted` the digest bytes the chip keeps, `image` goes to the
// boot-loader offset.
[[nodiscard]] std::optional<std::string> boot_loader_refusal(int secure_boot_version,
                                                             std::span<const std::uint8_t> trusted,
                                                             std::span<const std::uint8_t> image);

} // namespace quorben::engine
