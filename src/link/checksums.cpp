/*
 * Formats bytes and register values as hex text, and computes MD5 and SHA-256 digests with
 * OpenSSL, both through digest_hex, which throws FatalError on failure.
 */
#include "link/checksums.h"

#include "link/errors.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace zantool {

// The separator goes only between bytes: 0A FF with ":" gives "0A:FF", and empty data gives an
// empty string.
std::string to_hex(std::span<const std::uint8_t> data, std::string_view separator, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) s += separator;
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0xF]);
    }
    return s;
}

std::string hex32(std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

namespace {

std::string digest_hex(std::span<const std::uint8_t> data, const EVP_MD* md, const char* name) {
    // The buffer fits the largest digest; len then cuts it to the real size, 16 bytes for MD5 and
    // 32 for SHA-256.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw FatalError(std::string(name) + " computation failed");
    return to_hex(std::span(out).first(len));
}

} // namespace

std::string md5_hex(std::span<const std::uint8_t> data) { return digest_hex(data, EVP_md5(), "MD5"); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return digest_hex(data, EVP_sha256(), "SHA-256"); }

} // namespace zantool
