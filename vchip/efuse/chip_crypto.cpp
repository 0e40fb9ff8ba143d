/*
 * Does the cryptography for flash encryption and secure boot on top of OpenSSL. flash_crypt widens
 * a byte range to whole cipher units and hands it to crypt_units, which builds one of two modes
 * out of single AES blocks, with the flash address mixed in. For secure boot, one function checks
 * a keyed digest stored in a sector, while another parses a signature record whose point and
 * signature have the form ecdsa_p256_verify takes. No state is kept between calls.
 */
#include "chip_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vchip {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One raw AES block operation.
class Aes {
public:
    Aes(std::span<const std::uint8_t> key, bool encrypt) {
        const EVP_CIPHER* c = key.size() == 32   ? EVP_aes_256_ecb()
                              : key.size() == 24 ? EVP_aes_192_ecb()
                                                 : EVP_aes_128_ecb();
        // Other lengths fell through to AES-128 above and must stop here, before OpenSSL reads the
        // key.
        if (key.size() != 16 && key.size() != 24 && key.size() != 32)
            throw std::invalid_argument("AES key of " + std::to_string(key.size()) + " bytes");
        ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
            throw std::runtime_error("AES set-up failed");
        // With padding on, decryption would hold back the last block and block() would get 0 bytes
        // instead of 16.
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    }
    void block(const std::uint8_t* in, std::uint8_t* out) {
        int n = 0;
        if (EVP_CipherUpdate(ctx_.get(), out, &n, in, 16) != 1 || n != 16) throw std::runtime_error("AES block failed");
    }

private:
    Ctx ctx_;
};

void xor16(std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];
}

// Little-endian address in the first four bytes, zeros after: 0x00012340 gives 40 23 01 00 and
// twelve zeros. Without the tweak the block is all zeros whatever the address.
void address_block(std::uint32_t addr, std::uint8_t out[16], bool tweak) {
    std::memset(out, 0, 16);
    if (!tweak) return;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(addr >> (8 * i));
}

void crypt_units(const FlashKey& key, std::uint32_t addr, std::uint8_t* data, std::size_t len, bool encrypt) {
    if (key.cipher == FlashCipher::Xex) {
        const std::size_t half = key.key.size() / 2;
        Aes k1(std::span(key.key).first(half), encrypt);
        // The second half of the key makes the mask, which has to be the same in both directions,
        // so it encrypts even when the data is being decrypted. A 64-byte key gives two AES-256
        // keys.
        Aes k2(std::span(key.key).subspan(half), true);
        for (std::size_t at = 0; at < len; at += 16) {
            std::uint8_t t[16];
            address_block(addr + static_cast<std::uint32_t>(at), t, key.address_tweak);
            k2.block(t, t);
            xor16(data + at, t);
            k1.block(data + at, data + at);
            xor16(data + at, t);
        }
        return;
    }
    Aes aes(key.key, encrypt);
    // Each 32-byte unit is its own chain of two blocks, started from its address, so a unit can be
    // processed without its neighbours.
    for (std::size_t at = 0; at < len; at += 32) {
        std::uint8_t iv[16];
        address_block(addr + static_cast<std::uint32_t>(at), iv, key.address_tweak);
        std::uint8_t* b0 = data + at;
        std::uint8_t* b1 = data + at + 16;
        if (encrypt) {
            xor16(b0, iv);
            aes.block(b0, b0);
            xor16(b1, b0);
            aes.block(b1, b1);
        } else {
            // b1 was chained to the ciphertext of b0, which the in-place decryption of b0
            // overwrites, hence the copy.
            std::uint8_t c0[16];
            std::memcpy(c0, b0, 16);
            aes.block(b1, b1);
            xor16(b1, c0);
            aes.block(b0, b0);
            xor16(b0, iv);
        }
    }
}

} // namespace

// Works in place on any range, but the cipher sees whole units: bytes of a unit outside the range
// count as 0xFF, the erased state of flash. With 32-byte units, 16 bytes at 0x1010 become the unit
// 0x1000 to 0x1020, with the data at offset 16. Decryption gives back the plaintext dependably
// only when the range covers whole units.
void flash_crypt(const FlashKey& key, std::uint32_t addr, std::span<std::uint8_t> data, bool encrypt) {
    const std::uint32_t unit = key.cipher == FlashCipher::Xex ? 16 : 32;
    const std::uint32_t start = addr / unit * unit;
    // Summed in 64 bits, as a range near the top of the address space would wrap in 32.
    const std::uint64_t end = (std::uint64_t{addr} + data.size() + unit - 1) / unit * unit;
    ByteVec work(static_cast<std::size_t>(end - start), 0xFF);
    std::copy(data.begin(), data.end(), work.begin() + (addr - start));
    crypt_units(key, start, work.data(), work.size(), encrypt);
    std::copy(work.begin() + (addr - start), work.begin() + (addr - start) + static_cast<std::ptrdiff_t>(data.size()),
              data.begin());
}

ByteVec sha256_of(std::span<const std::uint8_t> data) {
    ByteVec out(32);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

// Stretches 16 bytes to 32: the key itself, then the first half of its SHA-256.
ByteVec expand_128_bit_key(std::span<const std::uint8_t> key16) {
    ByteVec out(key16.begin(), key16.end());
    const ByteVec h = sha256_of(key16);
    out.insert(out.end(), h.begin(), h.begin() + 16);
    return out;
}

namespace {
// Does no bounds check; callers test the sector size first.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
} // namespace

// Returns nothing on success and the reason on failure. The sector holds the magic at 0, the
// covered length at 8, 32 bytes of extra HMAC input at 0x10 and the digest at 0x30, which ends at
// 0x50, the least size accepted.
std::optional<std::string> check_secure_boot_v1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sector,
                                                std::span<const std::uint8_t> loader) {
    static constexpr char kMagic[8] = {'Q', 'B', 'S', 'B', 'D', 'I', 'G', '1'};
    if (sector.size() < 0x50 || std::memcmp(sector.data(), kMagic, 8) != 0)
        return "no secure boot digest at flash offset 0";
    const std::uint32_t len = le32(sector, 8);
    if (len == 0 || len > loader.size())
        return "secure boot digest covers " + std::to_string(len) + " bytes, past the boot loader";
    // The order matters to the HMAC: the 32 bytes from the sector come first, then the covered
    // part of the loader.
    ByteVec input(sector.begin() + 0x10, sector.begin() + 0x30);
    input.insert(input.end(), loader.begin(), loader.begin() + len);
    std::uint8_t mac[32];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), mac, &n))
        return "HMAC failed";
    if (std::memcmp(mac, sector.data() + 0x30, 32) != 0) return "secure boot digest mismatch";
    return std::nullopt;
}

// signed_length is handed on as read, so comparing it with the loader's real size is up to the
// caller.
std::optional<SignedLoader> parse_signature_sector(std::span<const std::uint8_t> sector) {
    static constexpr char kMagic[8] = {'Q', 'B', 'S', 'I', 'G', '2', 0, 0};
    if (sector.size() < 0x5A || std::memcmp(sector.data(), kMagic, 8) != 0) return std::nullopt;
    SignedLoader s;
    s.signed_length = le32(sector, 8);
    // 65 bytes, the size of an uncompressed P-256 point: a format byte and two 32-byte
    // coordinates.
    s.point.assign(sector.begin() + 0x10, sector.begin() + 0x51);
    const std::size_t sig_len = sector[0x58] | (std::size_t{sector[0x59]} << 8);
    // The length field can say up to 65535, so it is held against the sector before the copy.
    if (sig_len == 0 || 0x5A + sig_len > sector.size()) return std::nullopt;
    s.signature.assign(sector.begin() + 0x5A, sector.begin() + 0x5A + static_cast<std::ptrdiff_t>(sig_len));
    return s;
}

// A bad point, a set-up error and a wrong signature all return false. OpenSSL expects the
// signature in DER form, and hashes the message itself.
bool ecdsa_p256_verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> signature,
                       std::span<const std::uint8_t> message) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return false;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    const bool built = pctx && params && EVP_PKEY_fromdata_init(pctx) == 1 &&
                       EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    EVP_PKEY_CTX_free(pctx);
    if (!built) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Compared with 1 because a malformed signature can give a negative result, which would count
    // as true.
    const bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return ok;
}

} // namespace vchip
