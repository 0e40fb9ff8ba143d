/*
 * Checks images one at a time, comparing whole sectors rather than bytes for overlap and
 * protection. Each accepted image leaves the last byte of its sectors as the bound for the next,
 * so one checker serves one list in ascending offset order. The protected region is parsed from
 * two settings texts.
 */
#include "engine/write_checks.h"

#include "engine/console.h"
#include "engine/err_define.h"
#include "engine/offset_text.h"

#include <fmt/format.h>

namespace quorben::engine {

namespace {
// Flash addresses are 32 bits wide on every model.
constexpr std::uint64_t kFlashAddressSpace = std::uint64_t{1} << 32;
} // namespace

ProtectedRegion protected_region(std::string_view start_text, std::string_view size_text) {
    const auto start = parse_flash_offset(start_text);
    const auto size = parse_flash_offset(size_text);
    if (!start || !size)
        throw zantool::FatalError(fmt::format("sector protect region start \"{}\", size \"{}\": each must be a "
                                              "flash address in base 16 (0 to 0xFFFFFFFF)",
                                              start_text, size_text));
    return {*start, *size};
}

LayoutChecker::LayoutChecker(LayoutRules rules, std::string chip) : rules_(rules), chip_(std::move(chip)) {}

void LayoutChecker::check(const std::string& path, std::uint32_t offset, std::uint64_t length) {
    // 64 bits: an image near 0xFFFFFFFF ends past 32.
    const std::uint64_t end = std::uint64_t{offset} + length;
    // The end is one past the last byte, so exactly 0x100000000 still passes.
    if (end > kFlashAddressSpace)
        throw ImageBeyondFlashError(
            fmt::format("File {} (length {}) at offset {:#x} ends at {:#x}, past the end of "
                        "any flash (addresses stop at 0xffffffff). Change its flashing address.",
                        path, length, offset, end));
    if (rules_.flash_end && end > rules_.flash_end->bytes) {
        const FlashEnd& f = *rules_.flash_end;
        throw ImageBeyondFlashError(fmt::format(
            "File {} (length {}) at offset {:#x} ends at {:#x}, past the end of the {} flash ({:#x} bytes, {}). "
            "Change its flashing address{}.",
            path, length, offset, end, f.size_text, f.bytes,
            f.detected ? "as the chip's flash id tells" : "as the flash_size setting says",
            f.detected ? "" : ", or flash_size in section \"ZANTOOL_PARAM\" of the settings"));
    }
    const SectorRange range = sector_range(offset, length, rules_.sector_size);
    // After a previous end of 0x1FFF, an image at 0x1800 starts in sector 0x1000 and fails, while
    // one at 0x2000 passes. The initial 0 lets the first image start at 0.
    if (range.first < previous_end_) {
        console_line(fmt::format("Detected overlap at address: 0x{:x} for file: {}", offset, path));
        throw SectorOverlapError(chip_, "write_flash");
    }
    if (rules_.protect) {
        const std::uint64_t p_first = rules_.protect->start;
        const std::uint64_t p_last = rules_.protect->start + rules_.protect->size - 1;
        // A region of size 0 protects nothing, and its p_last would wrap at start 0. Sectors
        // count, not bytes: a region at 0x8800 stops even a 16-byte image at 0x8000.
        if (rules_.protect->size > 0 && range.first <= p_last && p_first <= range.last) {
            console_line("Detect sector protect fail! Please check your selected bin files");
            throw SectorOverlapError(chip_, "write_flash");
        }
        console_line("sector protect check pass!");
    }
    // Replaced without taking a maximum, which relies on ascending offsets.
    previous_end_ = range.last;
}

} // namespace quorben::engine
