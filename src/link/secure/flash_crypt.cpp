// Images encrypted for the flash offset they are written at: the chip holds
// the same key in its eFuses and decrypts each unit with its address.
#include "link/secure/ossl.h"
#include "link/secure/zansecure.h"

#include <openssl/crypto.h>

#include <istream>
#include <ostream>

namespace zansecure {

namespace {

constexpr int kOnlyCryptConfig = 15;

// The key the cipher uses: 16-byte files are expanded for AES-128-XTS.
SecretBytes cipher_key(std::span<const std::uint8_t> key, int xts_flag) {
    // A flag other than 0 or 1 is refused here, before transform uses it. The later helpers only
    // tell two cases apart, and they would not agree on a flag of 2: flash_unit_size would take it
    // for XTS, cipher_for for CBC.
    if (xts_flag == 1) {
        if (key.size() == 32 || key.size() == 64) return SecretBytes(key);
        if (key.size() == 16) {
            std::vector<std::uint8_t> k(key.begin(), key.end());
            // XTS needs two key halves. The file's 16 bytes become the first half and the first 16
            // bytes of their SHA-256 digest the second, 32 bytes in all.
            const auto h = ossl::sha256({k});
            k.insert(k.end(), h.begin(), h.begin() + 16);
            return SecretBytes(std::move(k));
        }
        throw SecureError("flash encryption key holds " + std::to_string(key.size()) +
                          " bytes; 16, 32 or 64 expected for AES-XTS");
    }
    if (xts_flag == 0) {
        if (key.size() == 16 || key.size() == 24 || key.size() == 32) return SecretBytes(key);
        throw SecureError("flash encryption key holds " + std::to_string(key.size()) +
                          " bytes; 16, 24 or 32 expected for AES-CBC");
    }
    throw SecureError("XTS flag " + std::to_string(xts_flag) + " is not 0 or 1");
}

// The same length means different ciphers: 32 bytes are two AES-128 halves for XTS but one AES-256
// key for CBC. Lengths were already checked by cipher_key, so the last choice of each line stands
// for the one size left.
const EVP_CIPHER* cipher_for(std::size_t key_bytes, int xts_flag) {
    if (xts_flag == 1) return key_bytes == 64 ? EVP_aes_256_xts() : EVP_aes_128_xts();
    return key_bytes == 32 ? EVP_aes_256_cbc() : key_bytes == 24 ? EVP_aes_192_cbc() : EVP_aes_128_cbc();
}

// Both directions run through here. Each unit is processed on its own with an IV made from its
// flash address, so the result is only valid at the offset it was made for.
Bytes transform(std::span<const std::uint8_t> key_file, std::uint32_t offset, int xts_flag,
                std::span<const std::uint8_t> input, bool encrypt) {
    const SecretBytes key = cipher_key(key_file, xts_flag);
    const std::size_t unit = flash_unit_size(xts_flag);
    if (offset % unit != 0)
        throw SecureError("flash offset " + std::to_string(offset) + " is not a multiple of the " +
                          std::to_string(unit) + "-byte encryption unit");
    Bytes data(input.begin(), input.end());
    // Rounds up to whole units and fills with 0xFF: 20 bytes become 32 under XTS, 33 bytes become
    // 64 under CBC. Empty input stays empty and gives empty output.
    data.resize((data.size() + unit - 1) / unit * unit, 0xFF);
    // Added in 64 bits, because a 32-bit sum would wrap. Offset 0xFFFFFFF0 with 16 bytes gives
    // exactly 0x100000000 and passes; one more unit fails. This also keeps the 32-bit unit address
    // in the loop from wrapping.
    if (std::uint64_t{offset} + data.size() > 0x100000000ull)
        throw SecureError("image runs past the 4 GiB flash address space");
    if (xts_flag == 1 && CRYPTO_memcmp(key.bytes().data(), key.bytes().data() + key.size() / 2, key.size() / 2) == 0)
        throw SecureError("AES-XTS key halves are identical; use a random key");

    const EVP_CIPHER* cipher = cipher_for(key.size(), xts_flag);
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.bytes().data(), nullptr, encrypt ? 1 : 0) != 1)
        ossl::fail("cannot set up the flash cipher");
    // With padding on, a CBC decryption would hold back the last block of a unit, and the length
    // check in the loop would fail.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size());
    for (std::size_t at = 0; at < data.size(); at += unit) {
        // Tweak / IV: the unit's flash address, 16 bytes little-endian.
        std::uint8_t iv[16] = {};
        // Offset 0x10000 and at 0x20 give address 0x10020, so the IV starts 20 00 01 00 and its
        // other twelve bytes stay zero.
        const std::uint32_t addr = offset + static_cast<std::uint32_t>(at);
        for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(addr >> (8 * i));
        int n = 0;
        // Null cipher and key keep those set before the loop, and -1 keeps the direction; only the
        // IV is new. This restarts the CBC chain at every unit.
        if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1 ||
            EVP_CipherUpdate(ctx.get(), out.data() + at, &n, data.data() + at, static_cast<int>(unit)) != 1 ||
            n != static_cast<int>(unit))
            ossl::fail("flash cipher failed at address " + std::to_string(addr));
    }
    // When encrypting, this padded copy is plaintext, so it is cleared before the result is
    // returned.
    OPENSSL_cleanse(data.data(), data.size());
    return out;
}

} // namespace

SecretBytes random_key(std::size_t n) { return SecretBytes(ossl::random_bytes(n)); }

std::size_t flash_unit_size(int xts_flag) { return xts_flag == 0 ? 32 : 16; }

Bytes encrypt_flash(std::span<const std::uint8_t> key, std::uint32_t flash_offset, int xts_flag,
                    std::span<const std::uint8_t> plain) {
    return transform(key, flash_offset, xts_flag, plain, true);
}

// The 0xFF fill added by encryption is not removed: an image of 20 bytes comes back as 32 under
// XTS. A caller that needs the exact length must keep it.
Bytes decrypt_flash(std::span<const std::uint8_t> key, std::uint32_t flash_offset, int xts_flag,
                    std::span<const std::uint8_t> cipher) {
    return transform(key, flash_offset, xts_flag, cipher, false);
}

void encrypt_flash_data(std::istream& keyfile, std::ostream& output, std::uint32_t flash_offset, int crypt_config,
                        int xts_flag, std::istream& image) {
    if (crypt_config != kOnlyCryptConfig)
        throw SecureError("flash crypt configuration " + std::to_string(crypt_config) +
                          " is not supported (only 15: every address bit enters the tweak)");
    // The vector moves into the holder, which wipes it on every way out. The output is written
    // only after the whole image is encrypted, so a refused key, offset or image leaves it
    // untouched.
    const SecretBytes key(ossl::read_all(keyfile, "the flash encryption key", 1024));
    const Bytes plain = ossl::read_all(image, "the image");
    const Bytes out = encrypt_flash(key.bytes(), flash_offset, xts_flag, plain);
    output.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!output) throw SecureError("cannot write the encrypted image");
}

} // namespace zansecure
