// The factory page's settings lock password. The settings file keeps only a
// salted Argon2id digest in libsodium's string form ("$argon2id$v=19$m=...");
// a value without that prefix is a password an administrator wrote in by
// hand, and it is replaced by its digest as soon as the lock reads it.
#pragma once

#include "config/password_digest.h"

#include <string>
#include <string_view>

namespace quorben::workspace {

inline constexpr std::string_view kPasswordDigestMarker = config::kPasswordDigestMarker;

// True when a stored value is a digest (begins with the marker), whether or
// not the rest of it can be read.
bool is_password_digest(std::string_view stored);

// True when the digest's algorithm and parameters can be read.
bool is_readable_digest(std::string_view digest);

// A new digest with a fresh random salt (libsodium's interactive limits).
// Throws std::runtime_error when the hash cannot be made (out of memory).
std::string make_password_digest(std::string_view password);

enum class PasswordCheck {
    Match,
    Mismatch,
    Empty,      // nothing was entered; no comparison is made
    Unreadable, // the stored digest is damaged: no entry can match it
};
PasswordCheck check_password(std::string_view digest, std::string_view entered);

struct LockPassword {
    std::string digest;       // empty: no password configured
    bool readable = true;     // false: the stored digest is damaged
    bool converted = false;   // this read found a plain value and replaced it in the file
    bool save_failed = false; // ... but the file could not be rewritten: it still holds the plain value
    bool configured() const { return !digest.empty(); }
};

// Reads "LOCK" / "LOCK_SETTING_PASSWORD" (text, default empty, written back
// when missing) of the page `name`. The settings store itself replaces a
// plain value by its digest as it reads the file, whoever reads it first
// (see config::conf_get_value), so the plain text is never written back.
LockPassword load_lock_password(std::string_view chip, std::string_view name);

} // namespace quorben::workspace
