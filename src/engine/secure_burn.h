// Security provisioning helpers of the secure-family drivers: reading eFuse
// fields, burning keys and security bits, making key files and the security
// images written to the flash. No state between calls. Key bytes never reach
// a log, the console or an error text.
#pragma once

#include "config/my_logger.h"
#include "engine/provision_report.h"
#include "link/efuse/efuse_commands.h"
#include "link/secure/secret.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantool {
class Loader;
}

namespace quorben::engine {

namespace fs = std::filesystem;

// The field's value; prints "NAME value" to the console ("NAME <block>" for a block, which may hold a key).
zanefuse::EfuseValue read_efuse_val(const zanefuse::EfuseView& efuses, std::string_view name);

// ZAN50 key names: "secure_boot_v1" (version 1) or "secure_boot_v2", then "flash_encryption".
// Neither key: nothing is burnt. A failure is logged and raised as BurnEfuseKeyError ("ZAN50").
// burnt, when given, receives every key burnt: block, purpose (the key name) and the file's SHA-256.
void zan50_burn_security_key(zanefuse::EfuseCommands& cmds, int secure_boot_version,
                             const std::optional<fs::path>& boot_key, const std::optional<fs::path>& flash_key,
                             const config::Logger& logger, std::vector<ProvisionedKey>* burnt = nullptr);

// "BLOCK_KEY<n>" blocks with their purposes, flash key first. On ZAN50-R1
// "XTS_KEY_LENGTH_256" is write-protected at the end of every call, also with
// no key. A failure is raised as BurnEfuseKeyError ("ZAN50RM").
void zan50RM_burn_security_key(zantool::Loader& loader, zanefuse::EfuseCommands& cmds,
                               const std::optional<fs::path>& flash_key, int flash_key_block,
                               const std::optional<fs::path>& digest, int digest_block, const config::Logger& logger,
                               std::vector<ProvisionedKey>* burnt = nullptr);

// The whole mapping in one forced burn; failures raise
// EfuseSetEnableSecurityError / EfuseSetDisableError with an empty chip text.
void efuse_enable_security(zanefuse::EfuseCommands& cmds, const config::Logger& logger, const zanefuse::FieldValues& v);
void efuse_disable_functions(zanefuse::EfuseCommands& cmds, const config::Logger& logger,
                             const zanefuse::FieldValues& v);

// The plain image encrypted for its flash offset, written atomically to output.
void gen_encrypted_flash_image(const fs::path& output, const fs::path& plain, std::uint32_t offset, const fs::path& key,
                               int crypt_config = 15, int xts = 1);
// The same from a key held in memory (a plan that writes its key file later).
void gen_encrypted_flash_image(const fs::path& output, const fs::path& plain, std::uint32_t offset,
                               const zansecure::SecretBytes& key, int xts);
// The boot loader with its secure-boot digest, to be written at offset 0; iv may be null.
void gen_secure_boot_digest(const fs::path* iv, const fs::path& image, const fs::path& key, const fs::path& output);
// The secure-boot key derived from the signing key at `pem`, written to `digest` (0600).
// ZAN50: 256 bits when CODING_SCHEME reads 0, else 192; other chips 128.
void generate_private_key_digest(zantool::Loader& loader, const fs::path& pem, const fs::path& digest,
                                 const zanefuse::EfuseView& efuses);
// A new signing key at `pem` and its secure-boot key at `key`, both 0600.
void gen_secure_boot_key(zantool::Loader& loader, const fs::path& key, const fs::path& pem,
                         const zanefuse::EfuseView& efuses);
// The flash-encryption key file (0600): 16 random bytes on ZAN50-R1, 32 on the
// others; or the read-back hex text left-padded to 64 digits, as 32 bytes.
void gen_flash_encrypt_key(zantool::Loader& loader, const fs::path& key,
                           const std::optional<std::string>& readback_hex);
// A flash-encryption key of `key_bytes` bytes: random, or the read-back hex
// text right-aligned in them (leading zero digits beyond them are dropped).
[[nodiscard]] zansecure::SecretBytes make_flash_encrypt_key(std::size_t key_bytes,
                                                            const std::optional<std::string>& readback_hex);

} // namespace quorben::engine
