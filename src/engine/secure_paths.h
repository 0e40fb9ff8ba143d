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

} // namespace quorben::engine
