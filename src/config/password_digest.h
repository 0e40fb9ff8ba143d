// Salted Argon2id digests of passwords in libsodium's string form
// ("$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>"). The settings store makes
// them as it reads a password written in plain text, so a password never
// reaches a file, and the settings lock checks entries against them.
#pragma once

#include <string>
#include <string_view>

namespace quorben::config {

inline constexpr std::string_view kPasswordDigestMarker = "$argon2id$";

// True when a stored value is a digest (begins with the marker), whether or
// not the rest of it can be read.
bool is_password_digest(std::string_view stored);

// A new digest with a fresh random salt (libsodium's interactive limits).
// Throws std::runtime_error when the hash cannot be made (out of memory).
std::string make_password_digest(std::string_view password);

} // namespace quorben::config
