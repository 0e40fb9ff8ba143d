// Checksums: the CRC-8 of the secure family's MAC check and the combined
// CRC-32 over the configured images and their offsets.
#pragma once

#include "link/checksums.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorben::engine {

// CRC-8/MAXIM: polynomial x^8+x^5+x^4+1, LSB first, init 0, no final xor:
// the link library's one CRC-8 (link/checksums.h), under the engine's names.
inline std::uint8_t calcrc(std::span<const std::uint8_t> bytes) { return zantool::crc8_maxim(bytes); }
inline std::uint8_t calcrc_onebyte(std::uint8_t b) { return zantool::crc8_maxim(std::span(&b, 1)); }

// zlib CRC-32 over the files' contents (in order) and then each number as 8
// big-endian bytes (64-bit two's complement), one running value from 0.
// Returns 8 upper-case hex digits. An unreadable file is reported on the
// console and skipped; what was read of it stays in the CRC.
std::string calculate_combined_crc32(const std::vector<std::string>& files, const std::vector<std::int64_t>& numbers);

} // namespace quorben::engine
