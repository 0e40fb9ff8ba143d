/*
 * Makes and recognises password digests through libsodium; recognition looks at the leading marker
 * alone.
 */
#include "config/password_digest.h"

#include <sodium.h>

#include <stdexcept>

namespace quorben::config {

bool is_password_digest(std::string_view stored) { return stored.starts_with(kPasswordDigestMarker); }

std::string make_password_digest(std::string_view password) {
    // A repeated sodium_init() returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("the password digest cannot be made (out of memory)");
    // The output is NUL-terminated, so the string ends there.
    return std::string(out);
}

} // namespace quorben::config
