// Whole-file reads and atomic rewrites of the engine's working files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quorben::engine {

// Throws std::runtime_error naming the path.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// Temp file in the same folder, then rename over `path`; keeps the mode bits.
void replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> content);

} // namespace quorben::engine
