// The combined CRC-32 worked out independently of our code, with zlib: the
// images' bytes, then each offset as 8 big-endian bytes; upper-case hex as the
// window and the command line show it. Callers link ZLIB::ZLIB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

namespace quorben::test {

inline std::string zlib_reference_crc(const std::vector<std::vector<std::uint8_t>>& contents,
                                      const std::vector<std::uint64_t>& offsets) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const auto& c : contents) crc = crc32(crc, c.data(), static_cast<uInt>(c.size()));
    for (std::uint64_t o : offsets) {
        unsigned char be[8];
        for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(o >> (56 - 8 * i));
        crc = crc32(crc, be, 8);
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08lX", crc);
    return text;
}

} // namespace quorben::test
