// An image file of the write step, read in pieces. Twenty ports may write
// 16 MB images at once: a port hashes its image in small pieces and reads
// blocks as it sends them, so it never holds the whole raw image (only the
// job that compresses an image for everyone reads it whole, once).
#pragma once

#include "config/file_io.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorben::engine {

class ImageSource {
public:
    // Opens a regular file of at most config::kMaxImageFileBytes; throws
    // config::FileError. The image is the file's bytes filled up with 0xFF
    // to a multiple of four, as the chip takes them.
    explicit ImageSource(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return padded_size_; }

    // Bytes [at, at + out.size()) of the image; past its end they are 0xFF.
    void read(std::uint64_t at, std::span<std::uint8_t> out) const;
    std::vector<std::uint8_t> read_all() const;

    struct Digests {
        std::string md5;    // 32 lower-case hex digits
        std::string sha256; // 64 lower-case hex digits
    };
    // Both digests of the image in one pass of small reads.
    Digests digests() const;
    // Digests of bytes [at, at + length) of the image, read in small pieces.
    std::string md5_of(std::uint64_t at, std::uint64_t length) const;
    std::string sha256_of(std::uint64_t at, std::uint64_t length) const;

private:
    std::filesystem::path path_;
    config::FileDescriptor fd_;
    std::uint64_t file_size_ = 0;
    std::uint64_t padded_size_ = 0;
};

} // namespace quorben::engine
