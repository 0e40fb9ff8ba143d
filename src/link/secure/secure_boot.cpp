// Boot-loader images the chip's ROM accepts under secure boot: version 1
// (HMAC digest sector in front) and version 2 (ECDSA signature sector after).
#include "link/secure/ossl.h"
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <istream>

namespace zansecure {

namespace {

// Builds and checks boot-loader images in two layouts, each with one 4 KiB metadata sector.
// Version 1 puts the sector in front, with an IV and an HMAC-SHA256 over IV and padded image;
// version 2 appends it, with the public point and an ECDSA signature over the padded image. Each
// builder has a matching check that reads the same offsets back and returns a reason or nullopt,
// so the two must change together. Bad arguments to the builders throw SecureError.
constexpr std::size_t kSector = 0x1000;
constexpr std::size_t kV1Align = 32;
constexpr char kV1Magic[8] = {'Q', 'B', 'S', 'B', 'D', 'I', 'G', '1'};
constexpr char kV2Magic[8] = {'Q', 'B', 'S', 'I', 'G', '2', 0, 0};
// The version 1 fields are packed: the IV takes 0x10 to 0x2F and the 32-byte digest follows
// directly at 0x30, ending before 0x50.
constexpr std::size_t kV1IvOffset = 0x10;
constexpr std::size_t kV1IvBytes = 32;
constexpr std::size_t kV1DigestOffset = 0x30;
constexpr std::size_t kV2PointOffset = 0x10;
constexpr std::size_t kV2SigLenOffset = 0x58;
constexpr std::size_t kV2SigOffset = 0x5A;

// Little-endian whatever the host: 0x1020 is stored as 20 10 00 00. There is no bounds check, so
// at + 4 must not exceed the size of b.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// The sector count a ROM searches behind the boot-loader offset.
constexpr std::size_t kV2MaxSectors = 64;

// Rounds the length up to a multiple of align and fills with 0xFF: 33 bytes at align 32 become (33
// + 31) / 32 * 32 = 64, while 64 stay 64. Empty input stays empty, so the callers refuse it first.
Bytes padded(std::span<const std::uint8_t> image, std::size_t align) {
    Bytes out(image.begin(), image.end());
    out.resize((out.size() + align - 1) / align * align, 0xFF);
    return out;
}

} // namespace

Bytes secure_bootloader_v1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv32,
                           std::span<const std::uint8_t> image) {
    if (key.size() != 32 && key.size() != 24 && key.size() != 16)
        throw SecureError("secure boot key holds " + std::to_string(key.size()) + " bytes; 32, 24 or 16 expected");
    if (iv32.size() != kV1IvBytes)
        throw SecureError("secure boot IV holds " + std::to_string(iv32.size()) + " bytes; 32 expected");
    if (image.empty()) throw SecureError("the boot loader image is empty");
    // Keeps the padded length within the 32-bit header field: the largest image accepted,
    // 0x7FFFFFFF bytes, pads to 0x80000000.
    if (image.size() > 0x7FFFFFFF) throw SecureError("the boot loader image is too large");
    const Bytes body = padded(image, kV1Align);

    Bytes out(kSector, 0xFF);
    std::memcpy(out.data(), kV1Magic, sizeof kV1Magic);
    put_u32(out, 8, static_cast<std::uint32_t>(body.size()));
    put_u32(out, 12, static_cast<std::uint32_t>(key.size() * 8));
    std::copy(iv32.begin(), iv32.end(), out.begin() + kV1IvOffset);

    // The MAC covers the IV and then the padded body, not the header fields before them.
    // secure_bootloader_v1_failure rebuilds the same byte sequence, so this order is part of the
    // format.
    Bytes mac_input(iv32.begin(), iv32.end());
    mac_input.insert(mac_input.end(), body.begin(), body.end());
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), mac_input.data(), mac_input.size(),
              out.data() + kV1DigestOffset, &len) ||
        len != 32)
        ossl::fail("HMAC-SHA256 failed");
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void digest_secure_bootloader(std::istream& keyfile, const std::filesystem::path& output, std::istream* iv_file,
                              std::istream& image) {
    const SecretBytes key(ossl::read_all(keyfile, "the secure boot key", 64));
    const Bytes iv = iv_file ? ossl::read_all(*iv_file, "the IV file", 64) : ossl::random_bytes(kV1IvBytes);
    const Bytes img = ossl::read_all(image, "the boot loader image");
    // The image is built before write_secret_file is entered, so a refused key, IV or image leaves
    // an existing output as it was.
    write_secret_file(output, secure_bootloader_v1(key.bytes(), iv, img));
}

Bytes sign_bootloader_v2(std::istream& signing_key_pem, std::span<const std::uint8_t> image) {
    if (image.empty()) throw SecureError("the boot loader image is empty");
    ossl::Pkey key = ossl::load_private_key(signing_key_pem);
    Bytes out = padded(image, kSector);
    // Length of the padded image, taken before the signature sector is appended; the 0xFF fill is
    // signed as well.
    const std::size_t signed_len = out.size();

    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), out.data(), signed_len) != 1)
        ossl::fail("cannot sign the boot loader");
    // The call with a null buffer only asks for the maximum size. A DER-encoded ECDSA signature
    // varies in length, so the second call reports the real size and sig is trimmed to it.
    size_t sig_len = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &sig_len) != 1) ossl::fail("cannot sign the boot loader");
    Bytes sig(sig_len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &sig_len) != 1) ossl::fail("cannot sign the boot loader");
    sig.resize(sig_len);

    Bytes sector(kSector, 0xFF);
    std::memcpy(sector.data(), kV2Magic, sizeof kV2Magic);
    put_u32(sector, 8, static_cast<std::uint32_t>(signed_len));
    put_u32(sector, 12, 0);
    const Bytes point = ossl::public_point(key.get());
    std::copy(point.begin(), point.end(), sector.begin() + kV2PointOffset);
    std::fill(sector.begin() + kV2PointOffset + point.size(), sector.begin() + kV2SigLenOffset, 0);
    sector[kV2SigLenOffset] = static_cast<std::uint8_t>(sig.size());
    sector[kV2SigLenOffset + 1] = static_cast<std::uint8_t>(sig.size() >> 8);
    std::copy(sig.begin(), sig.end(), sector.begin() + kV2SigOffset);
    out.insert(out.end(), sector.begin(), sector.end());
    return out;
}

} // namespace zansecure

namespace zansecure {

std::optional<std::string> secure_bootloader_v1_failure(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> image) {
    if (image.size() < kSector || std::memcmp(image.data(), kV1Magic, sizeof kV1Magic) != 0)
        return "no secure boot digest sector at its start";
    const std::uint32_t len = get_u32(image, 8);
    // The size check above keeps the subtraction from wrapping. Bytes after the covered length are
    // accepted and are not part of the digest.
    if (len == 0 || len > image.size() - kSector)
        return "its digest covers " + std::to_string(len) + " bytes, more than the boot loader holds";
    Bytes mac_input(image.begin() + kV1IvOffset, image.begin() + kV1IvOffset + kV1IvBytes);
    mac_input.insert(mac_input.end(), image.begin() + kSector, image.begin() + kSector + len);
    std::uint8_t mac[32];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), mac_input.data(), mac_input.size(), mac,
              &mac_len) ||
        mac_len != sizeof mac)
        ossl::fail("HMAC-SHA256 failed");
    if (CRYPTO_memcmp(mac, image.data() + kV1DigestOffset, sizeof mac) != 0)
        return "its digest was not made with the secure boot key";
    return std::nullopt;
}

std::optional<std::string> signed_bootloader_v2_failure(std::span<const std::uint8_t> image,
                                                        std::span<const std::uint8_t> digest) {
    if (digest.empty() || digest.size() > 32) return "the public key digest is empty or longer than 32 bytes";
    // The first signature sector on a sector boundary after the loader is the one the ROM takes.
    for (std::size_t n = 1; n <= kV2MaxSectors && (n + 1) * kSector <= image.size(); ++n) {
        // n is also the number of sectors in front of this one: at n = 3 the candidate starts at
        // 0x3000, and its length field must say 0x3000 too.
        const auto sector = image.subspan(n * kSector, kSector);
        if (std::memcmp(sector.data(), kV2Magic, sizeof kV2Magic) != 0) continue;
        const std::size_t sig_len = sector[kV2SigLenOffset] | std::size_t{sector[kV2SigLenOffset + 1]} << 8;
        if (sig_len == 0 || kV2SigOffset + sig_len > kSector) continue; // not a signature sector after all
        if (get_u32(sector, 8) != n * kSector) return "its signature sector does not follow the signed image";
        const auto point = sector.subspan(kV2PointOffset, 65);
        const Bytes point_digest = ossl::sha256({Bytes(point.begin(), point.end())});
        // Compares only as many bytes as the caller's digest holds, so a 16-byte digest is matched
        // against the first 16 of the SHA-256. The earlier limit of 32 keeps the read inside
        // point_digest.
        if (!std::equal(digest.begin(), digest.end(), point_digest.begin()))
            return "it is signed by a key whose digest is not the configured public key digest";
        ossl::Pkey key;
        try {
            key = ossl::public_key_from_point(point);
        } catch (const SecureError&) {
            return "its signature sector holds no valid public key";
        }
        ossl::MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
            ossl::fail("cannot check the boot loader signature");
        // Both 0 (mismatch) and a negative result (such as a malformed signature) count as a
        // refusal, whereas a context that cannot be set up goes to ossl::fail.
        const int ok = EVP_DigestVerify(ctx.get(), sector.data() + kV2SigOffset, sig_len, image.data(), n * kSector);
        if (ok != 1) {
            (void)ossl::error_text("");
            return "its signature does not verify";
        }
        return std::nullopt;
    }
    return "it carries no boot loader signature";
}

} // namespace zansecure
