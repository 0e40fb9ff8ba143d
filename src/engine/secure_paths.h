// Paths stored in security.conf. Its defaults were written on Windows
// (".\secure\key.bin"); read here they must name the same file below the
// working folder, while a path the operator gave in full stays untouched.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorben::engine {

namespace fs = std::filesystem;

// A relative value's backslashes are folder separators (".\secure\key.bin"
// -> "./secure/key.bin"). An absolute value is kept as it is: on Linux '\' is
// a legal file-name character there. A value that is absolute on Windows
// ("C:\keys\a.bin", "\keys\a.bin") is kept as well rather than turned into a
// different path on this system.
[[nodiscard]] fs::path stored_path(std::string_view value);

// The defaults the program writes, in the form that works where it runs.
inline constexpr std::string_view kDefaultPublicKeyDigestPath = "./secure/public_key_digest.bin";
inline constexpr std::string_view kDefaultCustomerKeyPath = "./secure/flash_encrypt_key.bin";

// "./secure": key files and key records; it must exist before a secured download.
[[nodiscard]] fs::path secure_dir();

// The key files of one chip in "./secure", named by its station MAC (twelve
// hex digits), so two ports or two programs sharing the folder never write,
// encrypt with or burn each other's key. Throws std::invalid_argument for a
// MAC text that is not twelve hex digits (the chip was not identified).
[[nodiscard]] fs::path flash_key_file(std::string_view mac); // "flash_encrypt_key_<MAC>.bin"
[[nodiscard]] fs::path boot_key_file(std::string_view mac);  // "secure_boot_key_<MAC>.bin"
[[nodiscard]] fs::path boot_pem_file(std::string_view mac);  // "secure_boot_key_<MAC>.pem"
// "./secure/.key_files.lock": held while a download writes its key files and its key record.
[[nodiscard]] fs::path key_files_lock();

} // namespace quorben::engine
