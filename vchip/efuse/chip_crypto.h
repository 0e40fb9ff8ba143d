// The chip's flash-encryption engine and its secure-boot checks, written
// from docs/formats.md on raw AES blocks, apart from the host's library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vchip {

using ByteVec = std::vector<std::uint8_t>;

enum class FlashCipher {
    Xex,   // AES-XTS per 16-byte unit: C = AES(K1, P ^ T) ^ T, T = AES(K2, address)
    Cbc32, // AES-CBC per 32-byte unit, IV = address
};

struct FlashKey {
    FlashCipher cipher = FlashCipher::Xex;
    ByteVec key;               // XEX: K1 || K2 (32 or 64 bytes); CBC: 16, 24 or 32 bytes
    bool address_tweak = true; // false: the ROM was set up with another crypt configuration
};

// In place; a partial unit at either end is handled as if the rest were 0xFF.
void flash_crypt(const FlashKey& key, std::uint32_t addr, std::span<std::uint8_t> data, bool encrypt);

// 16-byte keys "derived from 128 eFuse bits": key || SHA-256(key)[0..16).
ByteVec expand_128_bit_key(std::span<const std::uint8_t> key16);

// Version 1: the digest sector at flash 0 and the loader at 0x1000, both
// already decrypted. Returns an error text, or nullopt when the digest holds.
std::optional<std::string> check_secure_boot_v1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sector,
                                                std::span<const std::uint8_t> loader);
// Version 2: signature sector found after the loader; `digest_ok` decides
// whether the signing key's digest is one the fuses hold.
struct SignedLoader {
    std::uint32_t signed_length = 0;
    ByteVec point; // 65 bytes
    ByteVec signature;
};
std::optional<SignedLoader> parse_signature_sector(std::span<const std::uint8_t> sector);
ByteVec sha256_of(std::span<const std::uint8_t> data);
bool ecdsa_p256_verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> signature,
                       std::span<const std::uint8_t> message);

} // namespace vchip
