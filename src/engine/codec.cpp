#include "engine/codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <stdexcept>

namespace quorben::engine {

std::vector<std::uint8_t> deflate_level9(std::span<const std::uint8_t> data) {
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(bound);
    int rc = compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    if (rc != Z_OK) throw std::runtime_error(fmt::format("zlib compress failed ({})", rc));
    out.resize(bound);
    return out;
}

struct InflateCounter::Impl {
    z_stream zs{};
    bool ended = false;
};

InflateCounter::InflateCounter() : impl_(std::make_unique<Impl>()) {
    if (inflateInit(&impl_->zs) != Z_OK) throw std::runtime_error("zlib inflateInit failed");
}

InflateCounter::~InflateCounter() { inflateEnd(&impl_->zs); }

std::size_t InflateCounter::feed(std::span<const std::uint8_t> slice) {
    auto& zs = impl_->zs;
    zs.next_in = const_cast<Bytef*>(slice.data());
    zs.avail_in = static_cast<uInt>(slice.size());
    std::size_t produced = 0;
    unsigned char buf[16384];
    while (!impl_->ended) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced += sizeof buf - zs.avail_out;
        if (rc == Z_STREAM_END) {
            impl_->ended = true;
            break;
        }
        if (rc == Z_BUF_ERROR) break; // needs more input
        if (rc != Z_OK) throw std::runtime_error(fmt::format("zlib inflate failed ({})", rc));
        if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    return produced;
}

} // namespace quorben::engine
