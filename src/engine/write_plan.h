// The order in which the write step sends its images. A chip that is lost
// mid-write must not hold a new boot loader in front of old or half-written
// images: the first sector of the lowest image is erased first and written
// last, after every other block is written and verified, so an interrupted
// download leaves no valid new boot-loader header and the chip boots nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorben::engine {

struct PlannedImage {
    std::uint32_t offset = 0;
    std::uint64_t size = 0; // padded raw size
    bool in_place = false;  // the flash already holds it: not written
};

// Bytes [start, start + length) of image `image`, written at offset + start.
struct WritePiece {
    std::size_t image = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool whole(const PlannedImage& img) const { return start == 0 && length == img.size; }
};

struct WritePlan {
    // In this order; the held-back image's piece here is its part after the
    // first sector (none when the image fits in one sector).
    std::vector<WritePiece> pieces;
    // The first sector of the lowest written image: erased before the pieces
    // and written after they are verified. None when no image is written, or
    // the lowest one does not start on a sector.
    std::optional<WritePiece> held_back;
};

[[nodiscard]] WritePlan plan_writes(std::span<const PlannedImage> images, std::uint32_t sector_size);

} // namespace quorben::engine
