/*
 * Asks the chip for the MD5 of a flash range and compares it with the digest the host expects
 * there. Both public entries only choose the range and the expected digest, then meet in one
 * comparison that does the logging and throws on a mismatch. The flash must already hold the data,
 * so a piece is verified after its write.
 */
#include "engine/flash_verifier.h"

#include "engine/err_define.h"
#include "link/timeouts.h"

#include <fmt/format.h>

namespace quorben::engine {

using zantool::Loader;
using zantool::timeouts::Seconds;

namespace {

// The chip digests the whole range before it answers.
constexpr Seconds kVerifyReadTimeout{30.0};

} // namespace

void FlashVerifier::verify(const WritePiece& piece) {
    // A whole image reuses the digest kept in the set; a partial piece has its range of the file
    // hashed now.
    const bool whole = piece.whole(set_.planned[piece.image]);
    compare(piece, whole, whole ? set_.md5s[piece.image] : set_.images[piece.image].md5_of(piece.start, piece.length));
}

void FlashVerifier::verify(std::size_t image, const FlashExpectation& expected) {
    // The length comes from the expectation and not from the image, as the flash content may
    // differ in size from the file.
    compare(WritePiece{image, 0, expected.size}, true, expected.md5);
}

void FlashVerifier::compare(const WritePiece& piece, bool whole, const std::string& file_md5) {
    Loader& loader = step_.loader;
    const std::string& path = step_.param.addr_filename[piece.image].path;
    const std::uint32_t at = set_.offset_of(piece);
    step_.at("verify", at);
    const Seconds remembered = loader.read_timeout();
    loader.set_read_timeout(kVerifyReadTimeout);
    // Puts the former timeout back on return and on a throw alike, so that later commands do not
    // inherit the 30 seconds.
    struct Restore {
        Loader& l;
        Seconds t;
        ~Restore() { l.set_read_timeout(t); }
    } restore{loader, remembered};
    const std::string flash_md5 = loader.flash_md5sum(at, static_cast<std::uint32_t>(piece.length));
    if (whole) {
        step_.log(fmt::format("File: {}\n", display_name(path)));
        step_.log(fmt::format("File  md5: {}\n", file_md5));
        step_.log(fmt::format("Flash md5: {}\n", flash_md5));
    } else {
        step_.log(fmt::format("File: {} from byte {:#x}\n", display_name(path), piece.start));
    }
    if (file_md5 != flash_md5) {
        step_.log("MD5 of file does not match data in flash!\n");
        // Both digests, the length and the address travel as the cause inside the thrown error.
        const zantool::FatalError mismatch(fmt::format("flash MD5 {} differs from the image's {} over {} bytes at "
                                                       "{:#010x}",
                                                       flash_md5, file_md5, piece.length, at));
        throw MD5CheckError(std::string(step_.chip), "zan_write_flash",
                            {std::make_exception_ptr(mismatch), "verify", at});
    }
    step_.log("Hash of data verified.\n");
}

} // namespace quorben::engine
