#include "engine/codec.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace quorben::engine {

namespace {
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct Stream {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

Stream compress(std::span<const std::uint8_t> data) {
    const std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kDeflateBestLevel));
    if (!c) throw std::runtime_error("libdeflate: cannot allocate a compressor");
    const std::size_t bound = libdeflate_zlib_compress_bound(c.get(), data.size());
    // Left uninitialised: only the pages the stream fills become resident,
    // so a 16 MB image does not cost another 16 MB while it is compressed.
    Stream s{std::make_unique_for_overwrite<std::uint8_t[]>(bound), 0};
    s.size = libdeflate_zlib_compress(c.get(), data.data(), data.size(), s.bytes.get(), bound);
    if (s.size == 0) throw std::runtime_error("libdeflate: zlib stream larger than its bound");
    return s;
}

} // namespace

std::vector<std::uint8_t> deflate_best(std::span<const std::uint8_t> data) {
    const Stream s = compress(data);
    return std::vector<std::uint8_t>(s.bytes.get(), s.bytes.get() + s.size);
}

std::vector<std::uint8_t> deflate_best(std::vector<std::uint8_t>&& data) {
    const Stream s = compress(data);
    // The raw image goes before the stream is copied out of the scratch
    // buffer: peak memory is raw + stream, not raw + two streams.
    std::vector<std::uint8_t>().swap(data);
    return std::vector<std::uint8_t>(s.bytes.get(), s.bytes.get() + s.size);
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
