/*
 * Wraps the OpenSSL calls for hashing, random bytes and P-256 keys, and turns their failures into
 * SecureError. Results come back as vectors or as owning handles, so callers free nothing by hand.
 * Where OpenSSL itself failed, the error goes through one function that adds the library's reason;
 * checks made by this code mostly throw directly. Streams are read whole, up to a size limit,
 * before they are parsed.
 */
#include "link/secure/ossl.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <iterator>

namespace zansecure::ossl {

std::string error_text(const std::string& what) {
    std::string reason;
    unsigned long e;
    // Each call takes the oldest entry off the thread's queue. The first one is kept as the
    // reason, and the loop goes on to the end so that a later failure does not report leftovers.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (reason.empty()) reason = buf;
    }
    return reason.empty() ? what : what + ": " + reason;
}

void fail(const std::string& what) { throw SecureError(error_text(what)); }

std::vector<std::uint8_t> read_all(std::istream& in, const char* what, std::size_t max_bytes) {
    if (!in) throw SecureError(std::string("cannot read ") + what);
    std::vector<std::uint8_t> out;
    char buf[4096];
    // A short last block makes read fail but still leaves its count. For 5000 bytes the first pass
    // takes 4096, the second 904, and the third finds a count of 0 and ends. An empty stream gives
    // an empty vector.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.insert(out.end(), buf, buf + in.gcount());
        // Exactly max_bytes is accepted. The check runs per block, so the vector never grows more
        // than one block past the limit.
        if (out.size() > max_bytes)
            throw SecureError(std::string(what) + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    // Reaching the end sets the fail and eof bits but not bad, so only a real read error throws
    // here.
    if (in.bad()) throw SecureError(std::string("cannot read ") + what);
    return out;
}

Pkey load_private_key(std::istream& pem) {
    std::vector<std::uint8_t> text = read_all(pem, "the signing key", 64 * 1024);
    Pkey key;
    try {
        key = load_private_key(std::span<const std::uint8_t>(text));
    } catch (...) {
        // The PEM text holds the private key, so it is wiped on the failing path too before the
        // same exception goes on.
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

Pkey load_private_key(std::span<const std::uint8_t> pem) {
    // The BIO reads the caller's memory without copying it, so the span must stay valid until the
    // key is parsed.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) fail("cannot read the signing key");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) fail("the signing key is not a PEM private key");
    if (!EVP_PKEY_is_a(key.get(), "EC")) throw SecureError("the signing key is not an ECDSA key");
    char group[64] = {};
    size_t len = 0;
    // OpenSSL names P-256 "prime256v1". The buffer starts zeroed, so the message can still be
    // built if the query fails before writing a name.
    if (!EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) ||
        std::string(group) != "prime256v1")
        throw SecureError("the signing key is not on curve P-256 (it is " + std::string(group) + ")");
    return key;
}

// The parts are hashed in order as one stream with no lengths or separators: "ab" and "c" give the
// same digest as "abc". Callers that need the boundaries to count must encode them.
std::vector<std::uint8_t> sha256(const std::vector<std::vector<std::uint8_t>>& parts) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) fail("SHA-256");
    for (const auto& p : parts)
        if (!EVP_DigestUpdate(ctx.get(), p.data(), p.size())) fail("SHA-256");
    std::vector<std::uint8_t> out(32);
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), out.data(), &n)) fail("SHA-256");
    return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("the random source failed");
    return out;
}

std::vector<std::uint8_t> public_point(EVP_PKEY* key) {
    std::vector<std::uint8_t> out(65);
    size_t len = 0;
    // 65 is the 04 marker plus 32 bytes each for X and Y. A key set to the compressed form would
    // give 33 bytes and is refused here.
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) || len != 65)
        fail("cannot read the signing key's public point");
    return out;
}

Pkey public_key_from_point(std::span<const std::uint8_t> point) {
    if (point.size() != 65 || point[0] != 0x04) throw SecureError("not an uncompressed P-256 point");
    char group[] = "prime256v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
        fail("the public point is not on curve P-256");
    return Pkey(raw);
}

} // namespace zansecure::ossl
