/*
 * Backs the emulated flash array with a shared mapping of a state file, so reads and writes are
 * plain memory accesses. The constructor opens the file, fits it to the requested size and maps
 * it. After that, view and program check their range and throw, while erase rounds out to sectors
 * and clamps at the end of the array. The destructor flushes the mapping before removing it.
 */
#include "nor_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace vchip {

namespace {
std::runtime_error sys_error(const std::string& what, const std::filesystem::path& p) {
    return std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}
} // namespace

NorFlash::NorFlash(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_) throw sys_error("cannot open flash file", path_);
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) throw sys_error("cannot stat flash file", path_);
    const auto old_size = static_cast<std::uint64_t>(st.st_size);
    // ftruncate fills growth with zeros, which would read as fully programmed cells, so old_size
    // is kept for the 0xFF fill once the file is mapped.
    if (old_size != size_ && ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0)
        throw sys_error("cannot size flash file", path_);
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (m == MAP_FAILED) throw sys_error("cannot map flash file", path_);
    map_ = static_cast<std::uint8_t*>(m);
    // A new file, or the grown tail of an old one, is erased flash.
    if (old_size < size_) std::memset(map_ + old_size, 0xFF, size_ - old_size);
}

NorFlash::~NorFlash() {
    if (map_) {
        msync(map_, size_, MS_SYNC);
        munmap(map_, size_);
    }
}

std::vector<std::uint8_t> NorFlash::read(std::uint32_t offset, std::uint32_t len) const {
    const auto v = view(offset, len);
    return {v.begin(), v.end()};
}

// The span points into the mapping: it shows later programs and erases, and must not outlive this
// object. Use read for a copy.
std::span<const std::uint8_t> NorFlash::view(std::uint32_t offset, std::uint32_t len) const {
    if (!in_range(offset, len)) throw std::out_of_range("flash read past the end at 0x" + std::to_string(offset));
    return {map_ + offset, len};
}

void NorFlash::program(std::uint32_t offset, std::span<const std::uint8_t> data) {
    if (!in_range(offset, data.size()))
        throw std::out_of_range("flash program past the end at 0x" + std::to_string(offset));
    std::uint8_t* p = map_ + offset;
    // Programming 0x3C over 0xF0 leaves 0x30; getting a 1 back takes an erase.
    for (std::size_t i = 0; i < data.size(); ++i) p[i] &= data[i];
}

NorFlash::EraseWork NorFlash::erase(std::uint32_t offset, std::uint32_t len, bool use_block_erase) {
    EraseWork work;
    if (len == 0) return work;
    // Rounds outwards in 64 bits, so offset + len cannot wrap. Offset 0x1800 with length 0x1000
    // gives 0x1000 to 0x3000, two sectors.
    const std::uint64_t start = offset / kSectorSize * std::uint64_t{kSectorSize};
    std::uint64_t end = (std::uint64_t{offset} + len + kSectorSize - 1) / kSectorSize * kSectorSize;
    end = std::min<std::uint64_t>(end, size_);
    if (start >= end) return work;
    for (std::uint64_t at = start; at < end;) {
        // From 0xF000 to 0x21000 this takes a sector up to the boundary, one block at 0x10000 and
        // a last sector at 0x20000.
        if (use_block_erase && at % kBlockSize == 0 && end - at >= kBlockSize) {
            std::memset(map_ + at, 0xFF, kBlockSize);
            at += kBlockSize;
            ++work.blocks;
        } else {
            std::memset(map_ + at, 0xFF, kSectorSize);
            at += kSectorSize;
            ++work.sectors;
        }
    }
    return work;
}

void NorFlash::sync() const {
    if (map_) msync(map_, size_, MS_SYNC);
}

} // namespace vchip
