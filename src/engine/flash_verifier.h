// The verifier of the write step: the read-back MD5 of what was written,
// against the image's own digest or, where the chip stores what it made of
// the bytes (flash encryption), against the flash the driver expects.
#pragma once

#include "engine/write_plan.h"
#include "engine/write_step.h"

#include <cstddef>

namespace quorben::engine {

class FlashVerifier {
public:
    FlashVerifier(WriteStep& step, const WriteSet& set) : step_(step), set_(set) {}

    // A written piece against the image's bytes there; a whole image with
    // the verify lines of the job log. Throws MD5CheckError on a mismatch.
    void verify(const WritePiece& piece);
    // Image `image` against what the flash must hold over its place.
    void verify(std::size_t image, const FlashExpectation& expected);

private:
    void compare(const WritePiece& piece, bool whole, const std::string& file_md5);

    WriteStep& step_;
    const WriteSet& set_;
};

} // namespace quorben::engine
