/*
 * Runs one zlib stream through a 64 KiB buffer, passing output to the sink as it appears. The
 * z_stream keeps its state between feed() calls, so slices may split the stream at any byte. A
 * failure, including a sink that returns false, is final; true only means no error so far, so the
 * caller checks finished() for the end.
 */
#include "inflater.h"

#include <vector>
#include <zlib.h>

namespace vchip {

Inflater::Inflater() : zs_(std::make_unique<z_stream_s>()) {
    *zs_ = z_stream_s{};
    if (inflateInit(zs_.get()) != Z_OK) failed_ = true;
}

Inflater::~Inflater() { inflateEnd(zs_.get()); }

bool Inflater::feed(std::span<const std::uint8_t> slice,
                    const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    if (failed_) return false;
    if (finished_) return slice.empty();
    std::vector<std::uint8_t> out(64 * 1024);
    zs_->next_in = const_cast<Bytef*>(slice.data());
    zs_->avail_in = static_cast<uInt>(slice.size());
    while (true) {
        zs_->next_out = out.data();
        zs_->avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(zs_.get(), Z_NO_FLUSH);
        const std::size_t produced = out.size() - zs_->avail_out;
        if (produced > 0 && !sink(std::span(out.data(), produced))) {
            failed_ = true;
            return false;
        }
        if (rc == Z_STREAM_END) {
            finished_ = true;
            // Bytes after the end of the stream mean a broken upload.
            return zs_->avail_in == 0;
        }
        // A full output buffer may mean more output is pending, so the loop runs again even with
        // no input left.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_->avail_in == 0 && zs_->avail_out != 0))
            return true; // needs the next slice
        if (rc != Z_OK) {
            failed_ = true;
            return false;
        }
    }
}

} // namespace vchip
