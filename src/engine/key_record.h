// The key records of secured downloads: one line per download, appended to
// "encrypt_keys.csv" (key bytes as hex) or, with a record key,
// "encrypt_keys_with_aes.csv" (each field a fresh IV followed by the key
// encrypted with AES-CBC and PKCS#7 padding, as `openssl enc -d` reads it).
// A chip's last line holds its keys: a later download of the same chip (a
// retry after a chip lost midway) marks the earlier lines "superseded".
#pragma once

#include "link/secure/secret.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorben::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kPlainKeyRecordName = "encrypt_keys.csv";
inline constexpr std::string_view kEncryptedKeyRecordName = "encrypt_keys_with_aes.csv";
// The field added at the end of an earlier line of a MAC once a later line of that MAC follows.
inline constexpr std::string_view kSupersededMark = "superseded";

struct KeyRecordAppend {
    fs::path file;              // the record file appended to
    std::size_t superseded = 0; // earlier lines of the MAC marked, in either record file
};

// fields: ZAN50 {flash, boot}; RM series {flash}. nullopt or empty = the feature is off (empty field).
// record_key: the file whose whole content is the AES key (16/24/32 bytes); nullopt = plain record.
// Appends one line "MAC,FIELD,FIELD\n" to secure_dir/"encrypt_keys.csv" or "encrypt_keys_with_aes.csv",
// tightening the file to 0600 first. Earlier unmarked lines of the MAC, in that file and in the other record file,
// get ",superseded" at their end; the file appended to is then replaced as a whole (rename), so its marks and the
// new line appear together. Throws std::runtime_error with a clear message (no key bytes) when secure_dir is
// missing or is a file, the record key is unreadable or of a wrong length, or the append fails. Nothing is written
// then. Lines stay whole when threads and processes append at once (a lock on each file, one write per line).
KeyRecordAppend append_key_record(const fs::path& secure_dir, std::string_view mac,
                                  const std::vector<std::optional<zansecure::SecretBytes>>& fields,
                                  const std::optional<fs::path>& record_key);

} // namespace quorben::engine
