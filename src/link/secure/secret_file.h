// Files that hold keys, signing keys and digests: mode 0600 in a folder of
// mode 0700, whatever the umask, written whole (temporary file, then rename).
#pragma once

#include "link/secure/secret.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace zansecure {

// Creates the folder with mode 0700 when missing; tightens an existing folder
// of ours to 0700 unless it is a shared sticky folder such as /tmp.
void ensure_private_folder(const std::filesystem::path& folder);
// Replaces `path` atomically with `bytes`, mode 0600.
void write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Overwrites the file's bytes with zeros where they lie, syncs them and
// removes the file; a file that is gone already is no error. A file system
// that writes data elsewhere (copy-on-write, a data journal) may still keep
// the old bytes on its disk: this takes the key out of the folder, not
// necessarily off the disk.
void remove_secret_file(const std::filesystem::path& path);
// Whole file, refusing anything larger than max_bytes.
SecretBytes read_secret_file(const std::filesystem::path& path, std::size_t max_bytes = 1 << 20);

} // namespace zansecure
