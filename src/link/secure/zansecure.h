// zansecure: signing keys, secure-boot keys and digests, and images
// encrypted for their flash offset. Every layout is in docs/formats.md, where
// each one can be checked with the openssl command-line tool.
#pragma once

#include "link/secure/secret.h"
#include "link/secure/secure_error.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zansecure {

using Bytes = std::vector<std::uint8_t>;

// n bytes from OpenSSL's cryptographically strong random source (flash
// encryption keys); write them with write_secret_file (secret_file.h).
[[nodiscard]] SecretBytes random_key(std::size_t n);

// ---- signing keys ----------------------------------------------------------------
// A new ECDSA P-256 private key in PEM (PKCS #8) at `keyfile`, mode 0600.
// version "1" and scheme "ecdsa256" are the only ones there are.
void generate_signing_key(std::string_view version, std::string_view scheme, const std::filesystem::path& keyfile);
// The same key's PEM text in memory, for a caller that writes it only later.
[[nodiscard]] SecretBytes generate_signing_key_pem(std::string_view version, std::string_view scheme);

// The secure-boot key of `keylen` bits (256, 192 or 128) derived from the
// signing key by HKDF-SHA256 (docs/formats.md).
[[nodiscard]] SecretBytes derive_secure_boot_key(std::istream& signing_key_pem, int keylen);
[[nodiscard]] SecretBytes derive_secure_boot_key(std::span<const std::uint8_t> signing_key_pem, int keylen);
void digest_private_key(std::istream& keyfile, int keylen, std::ostream& digest_file);
// The same, writing the key file with mode 0600.
void digest_private_key_file(const std::filesystem::path& keyfile, int keylen,
                             const std::filesystem::path& digest_file);

// ---- secure boot version 1 (ZAN50) ---------------------------------------------------
// Writes the digest sector followed by the boot loader at +0x1000, to be
// written at flash offset 0. iv_file: 32 bytes, or nullptr for random ones.
void digest_secure_bootloader(std::istream& keyfile, const std::filesystem::path& output, std::istream* iv_file,
                              std::istream& image);
[[nodiscard]] Bytes secure_bootloader_v1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv32,
                                         std::span<const std::uint8_t> image);
// Why a ROM holding `key` would refuse `image` (written at flash offset 0) at
// reset, or nullopt when it boots it.
[[nodiscard]] std::optional<std::string> secure_bootloader_v1_failure(std::span<const std::uint8_t> key,
                                                                      std::span<const std::uint8_t> image);

// ---- secure boot version 2 -----------------------------------------------------------
// SHA-256 of the signing key's public point: the file burnt as the public
// key digest (SECURE_BOOT_DIGEST0, ZAN50 "secure_boot_v2").
[[nodiscard]] Bytes public_key_digest(std::istream& signing_key_pem);
void write_public_key_digest(const std::filesystem::path& signing_key, const std::filesystem::path& digest_file);
// The image padded to whole 4 KiB sectors followed by its signature sector.
[[nodiscard]] Bytes sign_bootloader_v2(std::istream& signing_key_pem, std::span<const std::uint8_t> image);
// Why a ROM whose fuses hold `digest` (all 32 bytes, or the first 16 a
// ZAN50-R1 keeps) would refuse `image`, written at its boot-loader offset, at
// reset; nullopt when it boots it.
[[nodiscard]] std::optional<std::string> signed_bootloader_v2_failure(std::span<const std::uint8_t> image,
                                                                      std::span<const std::uint8_t> digest);

// ---- flash encryption --------------------------------------------------------------
// xts_flag 1: AES-XTS per 16-byte unit; 0: AES-CBC per 32-byte unit (ZAN50).
// crypt_config must be 15. The image is padded with 0xFF to whole units.
void encrypt_flash_data(std::istream& keyfile, std::ostream& output, std::uint32_t flash_offset, int crypt_config,
                        int xts_flag, std::istream& image);
[[nodiscard]] Bytes encrypt_flash(std::span<const std::uint8_t> key, std::uint32_t flash_offset, int xts_flag,
                                  std::span<const std::uint8_t> plain);
[[nodiscard]] Bytes decrypt_flash(std::span<const std::uint8_t> key, std::uint32_t flash_offset, int xts_flag,
                                  std::span<const std::uint8_t> cipher);
[[nodiscard]] std::size_t flash_unit_size(int xts_flag);

} // namespace zansecure
