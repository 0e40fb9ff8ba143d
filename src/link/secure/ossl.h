// RAII holders for OpenSSL objects and the text of OpenSSL's last error.
#pragma once

#include "link/secure/secure_error.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zansecure::ossl {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

// "what: OpenSSL's reason" and clears OpenSSL's error queue.
[[nodiscard]] std::string error_text(const std::string& what);
[[noreturn]] void fail(const std::string& what);

[[nodiscard]] std::vector<std::uint8_t> read_all(std::istream& in, const char* what, std::size_t max_bytes = 64u << 20);
[[nodiscard]] Pkey load_private_key(std::istream& pem);
[[nodiscard]] Pkey load_private_key(std::span<const std::uint8_t> pem);
// A P-256 public key from its uncompressed point 04 || X || Y.
[[nodiscard]] Pkey public_key_from_point(std::span<const std::uint8_t> point);
[[nodiscard]] std::vector<std::uint8_t> sha256(const std::vector<std::vector<std::uint8_t>>& parts);
[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::size_t n);
// The uncompressed P-256 point 04 || X || Y (65 bytes).
[[nodiscard]] std::vector<std::uint8_t> public_point(EVP_PKEY* key);

} // namespace zansecure::ossl
