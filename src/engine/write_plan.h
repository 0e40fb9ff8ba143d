// The plan of the write step: the order in which it sends its images, and
// everything decided before the first block goes out (checks, images already
// in place, compression, totals, erase notices).
//
// The order. A chip that is lost
// mid-write must not hold a new boot loader in front of old or half-written
// images: the first sector of the lowest image is erased first and written
// last, after every other block is written and verified, so an interrupted
// download leaves no valid new boot-loader header and the chip boots nothing.
#pragma once

#include "engine/image_source.h"
#include "engine/write_checks.h"
#include "engine/write_step.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// What the write step sends, decided before any block goes out. Images are
// `param.addr_filename` by index.
struct WriteSet {
    std::uint32_t sector = 0;
    // Twenty ports may write 16 MB images at once: a port keeps its image
    // files open and reads them a block at a time; what it holds whole is
    // only the compressed copy that every port writing the same image shares.
    std::vector<ImageSource> images;
    std::vector<PlannedImage> planned; // padded raw sizes, images already in place
    std::vector<std::string> md5s;     // of the padded raw images
    std::vector<std::string> sha256s;  // the same, keys of the shared copies
    WritePlan plan;
    // plan.pieces, then the held-back piece; per entry its stream when
    // compressed, and the 0xFF bytes sent in front of it.
    std::vector<WritePiece> order;
    std::vector<std::shared_ptr<const zantool::Bytes>> compressed;
    std::vector<std::uint32_t> lead;
    std::uint64_t total = 0; // bytes on the wire, the progress total

    // Where the piece's own bytes go in the flash.
    std::uint32_t offset_of(const WritePiece& piece) const;
};

struct WritePlanRules {
    LayoutRules layout;
    bool skip_unchanged = false; // the settings ask to skip images already in place
};

// The checks (sizes, overlaps, flash end, protected region), the images
// already in place, the order, the compressed streams and the totals; the
// erase notices on the console. Nothing is erased or written. nullopt after
// a stop; the check errors of LayoutChecker otherwise.
[[nodiscard]] std::optional<WriteSet> plan_write(WriteStep& step, const WritePlanRules& rules);

} // namespace quorben::engine
