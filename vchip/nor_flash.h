// The chip's SPI NOR flash array, kept in a state file byte for byte.
// The file is mapped shared, so every program and erase is in the file the
// moment it happens: a killed process loses nothing.
#pragma once

#include "os/file_descriptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace vchip {

// How long the array takes for its work. The default is faster than real
// parts (tens of ms a sector) but keeps the relations (block erase beats
// sector erase, time grows with size) at a pace that tests can afford.
struct FlashTiming {
    std::chrono::microseconds sector_erase{8000}; // one 4 KiB sector
    std::chrono::microseconds block_erase{25000}; // one 64 KiB block, 64 KiB aligned
    double program_us_per_byte = 0.25;
    double read_us_per_byte = 0.025; // 40 MB/s: MD5 and reads

    // Typical figures of a serial NOR part's data sheet: 45 ms a 4 KiB
    // sector, 150 ms a 64 KiB block, 0.7 ms a 256-byte page. For measuring
    // whether the host keeps such a chip busy (bench/, --flash-timing).
    static FlashTiming datasheet() {
        FlashTiming t;
        t.sector_erase = std::chrono::microseconds(45000);
        t.block_erase = std::chrono::microseconds(150000);
        t.program_us_per_byte = 700.0 / 256.0;
        return t;
    }
};

class NorFlash {
public:
    static constexpr std::uint32_t kSectorSize = 4096;
    static constexpr std::uint32_t kBlockSize = 64 * 1024;

    // Opens path, creating it erased (0xFF) at `size` bytes; an existing file
    // keeps its content and is grown or cut to `size`.
    NorFlash(std::filesystem::path path, std::uint64_t size);
    ~NorFlash();
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;

    std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }
    [[nodiscard]] bool in_range(std::uint64_t offset, std::uint64_t len) const {
        return offset <= size_ && len <= size_ - offset;
    }

    [[nodiscard]] std::vector<std::uint8_t> read(std::uint32_t offset, std::uint32_t len) const;
    [[nodiscard]] std::span<const std::uint8_t> view(std::uint32_t offset, std::uint32_t len) const;
    // NOR programming: bits only go from 1 to 0 (new = old AND data).
    void program(std::uint32_t offset, std::span<const std::uint8_t> data);
    // Erases the whole sectors covering [offset, offset+len); returns how many
    // 64 KiB blocks and single sectors the work took.
    struct EraseWork {
        std::uint32_t blocks = 0;
        std::uint32_t sectors = 0;
    };
    [[nodiscard]] EraseWork erase(std::uint32_t offset, std::uint32_t len, bool use_block_erase);
    void sync() const;

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    quorben::os::FileDescriptor fd_;
    std::uint8_t* map_ = nullptr;
};

} // namespace vchip
