/*
 * Turns configured path texts into paths for this system and names the per-chip key files and
 * their shared lock, without touching the disk.
 */
#include "engine/secure_paths.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace quorben::engine {

namespace {

bool windows_absolute(std::string_view v) {
    if (!v.empty() && v.front() == '\\') return true; // "\dir\file" or "\\server\share"
    // A drive letter and colon are enough, so "C:a.bin" counts too.
    return v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':';
}

} // namespace

fs::path stored_path(std::string_view value) {
    const fs::path as_given{std::string(value)};
    // Must come before the replacement below, which would turn "\keys\a.bin" into "/keys/a.bin",
    // an absolute path on Linux.
    if (as_given.is_absolute() || windows_absolute(value)) return as_given;
    std::string s(value);
    std::replace(s.begin(), s.end(), '\\', '/');
    return fs::path(s);
}

fs::path secure_dir() { return fs::path(".") / "secure"; }

namespace {

constexpr std::size_t kMacDigits = 12;

fs::path chip_file(std::string_view prefix, std::string_view mac, std::string_view extension) {
    // An empty MAC fails on its length, and the digit test keeps separators and dots out of the
    // file name. Letter case is kept as given.
    if (mac.size() != kMacDigits ||
        !std::all_of(mac.begin(), mac.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        throw std::invalid_argument("the chip's MAC is not known, so its key file cannot be named");
    return secure_dir() / (std::string(prefix) + std::string(mac) + std::string(extension));
}

} // namespace

fs::path flash_key_file(std::string_view mac) { return chip_file("flash_encrypt_key_", mac, ".bin"); }
fs::path boot_key_file(std::string_view mac) { return chip_file("secure_boot_key_", mac, ".bin"); }
fs::path boot_pem_file(std::string_view mac) { return chip_file("secure_boot_key_", mac, ".pem"); }
// One lock for all chips, so it needs no MAC.
fs::path key_files_lock() { return secure_dir() / ".key_files.lock"; }

} // namespace quorben::engine
