// Compression and digests used by the write step.
#pragma once

#include "link/checksums.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorben::engine {

// libdeflate's highest level: an optimal parse that makes valid zlib streams
// a few percent smaller than zlib's level 9 on machine code.
inline constexpr int kDeflateBestLevel = 12;

// zlib format (RFC 1950) at kDeflateBestLevel; any inflater of the format
// takes it.
std::vector<std::uint8_t> deflate_best(std::span<const std::uint8_t> data);
// The same, freeing `data` as soon as the stream is made.
std::vector<std::uint8_t> deflate_best(std::vector<std::uint8_t>&& data);

// Streaming inflate that only counts: how many bytes a slice of the stream yields.
class InflateCounter {
public:
    InflateCounter();
    ~InflateCounter();
    InflateCounter(const InflateCounter&) = delete;
    InflateCounter& operator=(const InflateCounter&) = delete;
    // Throws std::runtime_error on a corrupt stream.
    std::size_t feed(std::span<const std::uint8_t> slice);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The link library's digests (32 and 64 lower-case hex digits).
using zantool::md5_hex;
using zantool::sha256_hex;

} // namespace quorben::engine
