// Signing keys and what is derived from them: the secure-boot key (version 1)
// and the public key digest (version 2).
#include "link/secure/ossl.h"
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <ostream>
#include <string>

namespace zansecure {

namespace {

// Creates P-256 signing keys and derives two things from them: an HKDF-SHA256 key computed from
// the private value, and a SHA-256 of the public point. Both derivations start from
// ossl::load_private_key; the private one then runs through private_scalar and derive_from, which
// hand secrets on as SecretBytes. The functions that take an output path call write_secret_file
// only once the result is complete.
constexpr std::size_t kScalarBytes = 32;

// The length is part of the HKDF input, as in "quorben secure boot key 256". Without it a 128-bit
// key would equal the first half of the 256-bit one. Changing the text changes every derived key.
std::string hkdf_info(int keylen) { return "quorben secure boot key " + std::to_string(keylen); }

SecretBytes private_scalar(EVP_PKEY* key) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn))
        ossl::fail("cannot read the signing key's private value");
    std::vector<std::uint8_t> out(kScalarBytes);
    // Pads with leading zeros to 32 bytes, so a numerically small scalar still gives a fixed-width
    // HKDF input; a value that is too large returns -1.
    const int n = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    // Cleared and freed before the check, so the failure path does not leave bn behind.
    BN_clear_free(bn);
    if (n != static_cast<int>(kScalarBytes)) ossl::fail("the signing key's private value does not fit 32 bytes");
    return SecretBytes(std::move(out));
}

} // namespace

void generate_signing_key(std::string_view version, std::string_view scheme, const std::filesystem::path& keyfile) {
    const SecretBytes pem = generate_signing_key_pem(version, scheme);
    write_secret_file(keyfile, pem.bytes());
}

SecretBytes generate_signing_key_pem(std::string_view version, std::string_view scheme) {
    if (version != "1")
        throw SecureError("signing key version \"" + std::string(version) + "\" is unknown (only \"1\")");
    if (scheme != "ecdsa256")
        throw SecureError("signing key scheme \"" + std::string(scheme) + "\" is unknown (only \"ecdsa256\")");
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) ossl::fail("cannot generate a P-256 key");
    ossl::Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        ossl::fail("cannot encode the signing key");
    // Points into the BIO's own buffer, which has no terminating zero, so the size has to come
    // from BIO_get_mem_data.
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
}

namespace {

SecretBytes derive_from(EVP_PKEY* key, int keylen) {
    const SecretBytes scalar = private_scalar(key);

    ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    ossl::KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) ossl::fail("HKDF is not available");
    // OSSL_PARAM entries keep pointers, not copies, so digest, info and scalar are named locals
    // that live until EVP_KDF_derive returns.
    std::string digest = "SHA256";
    std::string info = hkdf_info(keylen);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(scalar.bytes().data()),
                                          scalar.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // Bits to bytes: 192 gives 24. The lengths check_keylen admits give the key sizes
    // secure_bootloader_v1 accepts.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(keylen / 8));
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) ossl::fail("HKDF failed");
    return SecretBytes(std::move(out));
}

void check_keylen(int keylen) {
    if (keylen != 256 && keylen != 192 && keylen != 128)
        throw SecureError("secure boot key length " + std::to_string(keylen) + " bits is not 256, 192 or 128");
}

} // namespace

SecretBytes derive_secure_boot_key(std::istream& signing_key_pem, int keylen) {
    // Checked before the stream is read, so a bad length leaves it untouched.
    check_keylen(keylen);
    ossl::Pkey key = ossl::load_private_key(signing_key_pem);
    return derive_from(key.get(), keylen);
}

SecretBytes derive_secure_boot_key(std::span<const std::uint8_t> signing_key_pem, int keylen) {
    check_keylen(keylen);
    ossl::Pkey key = ossl::load_private_key(signing_key_pem);
    return derive_from(key.get(), keylen);
}

void digest_private_key(std::istream& keyfile, int keylen, std::ostream& digest_file) {
    const SecretBytes k = derive_secure_boot_key(keyfile, keylen);
    // Raw key bytes without header or newline, 32 of them for keylen 256.
    digest_file.write(reinterpret_cast<const char*>(k.bytes().data()), static_cast<std::streamsize>(k.size()));
    if (!digest_file) throw SecureError("cannot write the secure boot key");
}

void digest_private_key_file(const std::filesystem::path& keyfile, int keylen,
                             const std::filesystem::path& digest_file) {
    std::ifstream in(keyfile, std::ios::binary);
    if (!in) throw SecureError("cannot open signing key " + keyfile.string());
    const SecretBytes k = derive_secure_boot_key(in, keylen);
    write_secret_file(digest_file, k.bytes());
}

// Takes the private key's PEM but hashes only the public point, which sign_bootloader_v2 also puts
// in the signature sector; signed_bootloader_v2_failure hashes it there and compares.
Bytes public_key_digest(std::istream& signing_key_pem) {
    ossl::Pkey key = ossl::load_private_key(signing_key_pem);
    return ossl::sha256({ossl::public_point(key.get())});
}

void write_public_key_digest(const std::filesystem::path& signing_key, const std::filesystem::path& digest_file) {
    std::ifstream in(signing_key, std::ios::binary);
    if (!in) throw SecureError("cannot open signing key " + signing_key.string());
    write_secret_file(digest_file, public_key_digest(in));
}

} // namespace zansecure
