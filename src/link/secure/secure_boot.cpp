// Boot-loader images the chip's ROM accepts under secure boot: version 1
// (HMAC digest sector in front) and version 2 (ECDSA signature sector after).
#include "link/secure/ossl.h"
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <istream>

namespace zansecure {

namespace {

constexpr std::size_t kSector = 0x1000;
constexpr std::size_t kV1Align = 32;
constexpr char kV1Magic[8] = {'Q', 'B', 'S', 'B', 'D', 'I', 'G', '1'};
constexpr char kV2Magic[8] = {'Q', 'B', 'S', 'I', 'G', '2', 0, 0};
constexpr std::size_t kV1IvOffset = 0x10;
constexpr std::size_t kV1IvBytes = 32;
constexpr std::size_t kV1DigestOffset = 0x30;
constexpr std::size_t kV2PointOffset = 0x10;
constexpr std::size_t kV2SigLenOffset = 0x58;
constexpr std::size_t kV2SigOffset = 0x5A;

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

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
    if (image.size() > 0x7FFFFFFF) throw SecureError("the boot loader image is too large");
    const Bytes body = padded(image, kV1Align);

    Bytes out(kSector, 0xFF);
    std::memcpy(out.data(), kV1Magic, sizeof kV1Magic);
    put_u32(out, 8, static_cast<std::uint32_t>(body.size()));
    put_u32(out, 12, static_cast<std::uint32_t>(key.size() * 8));
    std::copy(iv32.begin(), iv32.end(), out.begin() + kV1IvOffset);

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
    write_secret_file(output, secure_bootloader_v1(key.bytes(), iv, img));
}

Bytes sign_bootloader_v2(std::istream& signing_key_pem, std::span<const std::uint8_t> image) {
    if (image.empty()) throw SecureError("the boot loader image is empty");
    ossl::Pkey key = ossl::load_private_key(signing_key_pem);
    Bytes out = padded(image, kSector);
    const std::size_t signed_len = out.size();

    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), out.data(), signed_len) != 1)
        ossl::fail("cannot sign the boot loader");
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
