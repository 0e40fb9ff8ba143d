/*
 * Gives an image file as a byte range padded to a multiple of four, without keeping its content in
 * memory. The constructor opens the file once and fixes its size; reads then go by position
 * through that descriptor, and whatever lies past the file's end comes back as 0xFF. The digests
 * are built on the same read, in chunks, so they cover the padding exactly as a reader of the
 * image sees it.
 */
#include "engine/image_source.h"

#include "link/checksums.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "config/file_io_win.h"
#endif

namespace quorben::engine {

namespace {

// Small enough that twenty ports hashing at once stay within a few MB.
constexpr std::size_t kDigestChunk = 256 * 1024;
constexpr std::uint64_t kImageAlign = 4;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The null test comes first, so a failed allocation never reaches the init call. The caller owns
// the returned context, which is freed even when a later update throws.
MdCtx start(const EVP_MD* md) {
    MdCtx c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex(c.get(), md, nullptr) != 1) throw std::runtime_error("cannot start a digest");
    return c;
}

// The buffer fits the largest digest, and len tells how much was filled: 16 bytes for MD5 become
// 32 hex digits, 32 for SHA-256 become 64. The context cannot take more data afterwards without a
// new init.
std::string finish_hex(EVP_MD_CTX* c) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c, out, &len) != 1) throw std::runtime_error("cannot finish a digest");
    return zantool::to_hex(std::span<const std::uint8_t>(out, len));
}

} // namespace

ImageSource::ImageSource(std::filesystem::path path) : path_(std::move(path)) {
    // Non-blocking open: a pipe in the file's place must not hang the job.
    fd_ = config::open_file(path_, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    // The open descriptor is examined and not the path, so the type and size belong to the very
    // file that is read later.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) config::throw_file_error(errno, "read", path_);
    if (!S_ISREG(st.st_mode))
        throw config::FileError(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("read {}: not a regular file", path_.string()));
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    if (file_size_ > config::kMaxImageFileBytes)
        throw config::FileError(
            std::make_error_code(std::errc::file_too_large),
            fmt::format("read {}: {} bytes is more than an image may have", path_.string(), file_size_));
    // Rounds up to the alignment: 10 bytes give (10 + 3) / 4 * 4 = 12, while 12 stays 12 and an
    // empty file stays 0.
    padded_size_ = (file_size_ + kImageAlign - 1) / kImageAlign * kImageAlign;
}

// Fills the whole of `out` or throws. With a 10-byte file, a read of 4 bytes at 8 takes 2 from the
// file and sets the other 2 to 0xFF; a start at or past the end reads nothing and yields only
// 0xFF.
void ImageSource::read(std::uint64_t at, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size() && at + done < file_size_) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, file_size_ - at - done));
#ifdef _WIN32
        const ssize_t n = config::read_at(fd_, out.subspan(done, want), at + done);
#else
        // pread leaves the descriptor's own offset alone, so reads may come in any order without a
        // seek.
        const ssize_t n = ::pread(fd_.get(), out.data() + done, want, static_cast<off_t>(at + done));
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) config::throw_file_error(errno, "read", path_);
        // End of file before the size noted at opening means the file was cut since. Without this
        // throw the loop would never end, as `done` would stop growing.
        if (n == 0)
            throw config::FileError(std::make_error_code(std::errc::io_error),
                                    fmt::format("read {}: the file got shorter while it was written", path_.string()));
        done += static_cast<std::size_t>(n);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), std::uint8_t{0xFF});
}

std::vector<std::uint8_t> ImageSource::read_all() const {
    std::vector<std::uint8_t> all(static_cast<std::size_t>(padded_size_));
    read(0, all);
    return all;
}

// Feeds both hashes from one pass over the file. 614400 bytes go in as two chunks of 262144 and a
// last one of 90112; an empty file skips the loop and gives the digests of empty input.
ImageSource::Digests ImageSource::digests() const {
    const MdCtx md5 = start(EVP_md5());
    const MdCtx sha = start(EVP_sha256());
    std::vector<std::uint8_t> chunk(kDigestChunk);
    for (std::uint64_t at = 0; at < padded_size_; at += chunk.size()) {
        const std::span<std::uint8_t> piece(
            chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), padded_size_ - at)));
        read(at, piece);
        if (EVP_DigestUpdate(md5.get(), piece.data(), piece.size()) != 1 ||
            EVP_DigestUpdate(sha.get(), piece.data(), piece.size()) != 1)
            throw std::runtime_error("cannot update a digest");
    }
    return Digests{finish_hex(md5.get()), finish_hex(sha.get())};
}

namespace {

// Hashes `length` bytes from `at`, with no check against the image size: a range that runs past
// the file counts its missing bytes as 0xFF.
std::string digest_of(const ImageSource& image, const EVP_MD* kind, std::uint64_t at, std::uint64_t length) {
    const MdCtx md = start(kind);
    std::vector<std::uint8_t> chunk(kDigestChunk);
    for (std::uint64_t done = 0; done < length; done += chunk.size()) {
        const std::span<std::uint8_t> piece(
            chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done)));
        image.read(at + done, piece);
        if (EVP_DigestUpdate(md.get(), piece.data(), piece.size()) != 1)
            throw std::runtime_error("cannot update a digest");
    }
    return finish_hex(md.get());
}

} // namespace

std::string ImageSource::md5_of(std::uint64_t at, std::uint64_t length) const {
    return digest_of(*this, EVP_md5(), at, length);
}

std::string ImageSource::sha256_of(std::uint64_t at, std::uint64_t length) const {
    return digest_of(*this, EVP_sha256(), at, length);
}

} // namespace quorben::engine
