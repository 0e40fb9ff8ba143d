#include "engine/write_checks.h"

#include "engine/console.h"
#include "engine/err_define.h"
#include "engine/offset_text.h"

#include <fmt/format.h>

namespace quorben::engine {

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
    if (rules_.flash_end && offset + length > *rules_.flash_end)
        throw zantool::FatalError(fmt::format("File {} (length {}) at offset {} will not fit in {} bytes of flash. Use "
                                              "--flash-size argument, or change flashing address.",
                                              path, length, offset, *rules_.flash_end));
    const SectorRange range = sector_range(offset, length, rules_.sector_size);
    if (range.first < previous_end_) {
        console_line(fmt::format("Detected overlap at address: 0x{:x} for file: {}", offset, path));
        throw SectorOverlapError(chip_, "write_flash");
    }
    if (rules_.protect) {
        const std::uint64_t p_first = rules_.protect->start;
        const std::uint64_t p_last = rules_.protect->start + rules_.protect->size - 1;
        if (rules_.protect->size > 0 && range.first <= p_last && p_first <= range.last) {
            console_line("Detect sector protect fail! Please check your selected bin files");
            throw SectorOverlapError(chip_, "write_flash");
        }
        console_line("sector protect check pass!");
    }
    previous_end_ = range.last;
}

} // namespace quorben::engine
