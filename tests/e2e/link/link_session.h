// What the engine does with a loader, in a few lines, for the end-to-end
// tests and the benchmark: write an image compressed or plain the way the
// flash-writing step does, and start a virtual chip with a fresh state.
#pragma once

#include "link/chips.h"
#include "link/timeouts.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace quorben::test {

inline std::vector<std::uint8_t> deflate9(const std::vector<std::uint8_t>& raw) {
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(len);
    if (compress2(out.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(len);
    return out;
}

// Writes `raw` as the zlib stream `z` of it.
inline void write_stream(zantool::Loader& l, const std::vector<std::uint8_t>& raw, const std::vector<std::uint8_t>& z,
                         std::uint32_t offset) {
    const std::uint32_t block = l.FLASH_WRITE_SIZE();
    const std::uint32_t blocks =
        l.flash_defl_begin(static_cast<std::uint32_t>(raw.size()), static_cast<std::uint32_t>(z.size()), offset);
    // Each block's budget follows from the raw bytes it carries; the
    // compressed ratio bounds them at 1032 (zlib's maximum) per byte.
    const double ratio = static_cast<double>(raw.size()) / static_cast<double>(std::max<std::size_t>(z.size(), 1));
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::size_t from = static_cast<std::size_t>(seq) * block;
        const std::size_t n = std::min<std::size_t>(block, z.size() - from);
        const auto t = zantool::Loader::timeout_per_mb(zantool::Loader::ERASE_WRITE_TIMEOUT_PER_MB,
                                                       static_cast<std::uint64_t>(static_cast<double>(n) * ratio));
        l.flash_defl_block(std::span(z).subspan(from, n), seq, t);
    }
}

// Returns the bytes sent as data blocks.
inline std::size_t write_compressed(zantool::Loader& l, const std::vector<std::uint8_t>& raw, std::uint32_t offset) {
    const auto z = deflate9(raw);
    write_stream(l, raw, z, offset);
    return z.size();
}

inline void write_plain(zantool::Loader& l, const std::vector<std::uint8_t>& raw, std::uint32_t offset) {
    const std::uint32_t block = l.FLASH_WRITE_SIZE();
    const std::uint32_t blocks = l.flash_begin(static_cast<std::uint32_t>(raw.size()), offset);
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::size_t from = static_cast<std::size_t>(seq) * block;
        std::vector<std::uint8_t> b(raw.begin() + static_cast<long>(from),
                                    raw.begin() + static_cast<long>(std::min<std::size_t>(from + block, raw.size())));
        b.resize(block, 0xFF);
        l.flash_block(b, seq);
    }
}

} // namespace quorben::test
