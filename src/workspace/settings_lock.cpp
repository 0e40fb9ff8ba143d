#include "workspace/settings_lock.h"

#include "config/param_save_load.h"

#include <sodium.h>

#include <stdexcept>

namespace quorben::workspace {

namespace {
constexpr std::string_view kSection = "LOCK";
constexpr std::string_view kKey = "LOCK_SETTING_PASSWORD";

void ensure_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
    s.clear();
}
} // namespace

bool is_password_digest(std::string_view stored) { return config::is_password_digest(stored); }

std::string make_password_digest(std::string_view password) { return config::make_password_digest(password); }

bool is_readable_digest(std::string_view digest) {
    ensure_sodium();
    // libsodium reads the digest as a C string of at most STRBYTES - 1 characters.
    if (!is_password_digest(digest) || digest.size() >= crypto_pwhash_STRBYTES) return false;
    const std::string str(digest);
    return crypto_pwhash_str_needs_rehash(str.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) >= 0;
}

PasswordCheck check_password(std::string_view digest, std::string_view entered) {
    if (entered.empty()) return PasswordCheck::Empty;
    if (!is_readable_digest(digest)) return PasswordCheck::Unreadable;
    const std::string str(digest);
    return crypto_pwhash_str_verify(str.c_str(), entered.data(), entered.size()) == 0 ? PasswordCheck::Match
                                                                                      : PasswordCheck::Mismatch;
}

LockPassword load_lock_password(std::string_view chip, std::string_view name) {
    LockPassword out;
    std::string stored = config::conf_get_text(kSection, kKey, "", chip, name);
    const config::PlainSecret found = config::conf_plain_secret(chip, name);
    out.converted = found != config::PlainSecret::None;
    out.save_failed = found == config::PlainSecret::LeftInFile;
    if (stored.empty()) return out;
    if (is_password_digest(stored)) {
        out.digest = std::move(stored);
        out.readable = is_readable_digest(out.digest);
        return out;
    }
    // Only when the store could not make the digest itself.
    out.digest = make_password_digest(stored);
    wipe(stored);
    out.converted = true;
    out.save_failed = !config::conf_save_param(chip, name, kSection, {{std::string(kKey), out.digest}});
    return out;
}

} // namespace quorben::workspace
