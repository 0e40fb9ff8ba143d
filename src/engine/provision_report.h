// What a secured download did to a chip that cannot be undone, for the front
// ends (the command line's JSON summary, the job log): the fuses burnt, the
// keys burnt with their purpose and a digest that identifies them, and the
// key record files appended. Never key bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorben::engine {

struct ProvisionedKey {
    std::string block;      // "BLOCK_KEY1", "flash_encryption", ...
    std::string purpose;    // "XTS_AES_128_KEY", "SECURE_BOOT_DIGEST0"; for ZAN50 its key name
    std::string sha256_hex; // SHA-256 of the key file's bytes, lower-case hex: names the key, reveals nothing
};

struct ProvisionReport {
    bool flash_encryption = false; // switched on in the settings for this download
    bool secure_boot = false;
    int secure_boot_version = 0; // 0 when secure boot is off
    // Fields burnt, in the order they were burnt (enable fields, then the disable table).
    std::vector<std::pair<std::string, std::uint64_t>> fuses_burnt;
    std::vector<ProvisionedKey> keys;
    std::vector<std::string> record_files; // key records appended, as written
    std::size_t records_superseded = 0;    // earlier record lines of this chip marked "superseded"
    // The flash was read back and matched what it must hold under encryption
    // (false: written but not verified, e.g. onto a chip whose key the host never saw).
    bool write_verified = false;
    // The secured download's steps that were done, in order: how far a
    // download that failed midway got.
    std::vector<std::string> steps_done;
    bool operator==(const ProvisionReport&) const = default;
};

// The security warning a driver shows before a secured download can start.
struct SecureWarning {
    std::string title; // "ZAN50 SECURITY FEATURES ENABLE"
    std::string text;
};

} // namespace quorben::engine
