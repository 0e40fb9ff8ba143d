/*
 * Maps the selected page, the mode and the platform to a size and a title for the main window.
 * Both functions depend only on their arguments, so they can be called in any order. An empty
 * optional means the window keeps what it has.
 */
#include "app/page_rule.h"

#include <array>

#include <fmt/format.h>

#include "app/tool_version.h"

namespace quorben::app {

namespace {
// Factory page 0 on Windows, by column count 1..4.
constexpr std::array<PageSize, 4> kFactoryWindows{{{830, 845}, {1190, 845}, {1550, 845}, {1910, 845}}};
constexpr PageSize kFactoryOther{1230, 720};
constexpr PageSize kDevelopWindows{440, 700};
constexpr PageSize kDevelopOther{440, 735};
constexpr PageSize kChipInfoWindows{600, 685};
constexpr PageSize kChipInfoOther{600, 720};
} // namespace

std::optional<PageSize> page_size(bool factory, int page, int multi_col, bool windows) {
    if (page == 0 && factory) {
        if (!windows) return kFactoryOther;
        // The range check guards the table index: 3 columns read entry 2, 1550 x 845. Any other
        // count, such as 0 or 5, gives no size.
        if (multi_col >= 1 && multi_col <= 4) return kFactoryWindows[static_cast<std::size_t>(multi_col - 1)];
        return std::nullopt;
    }
    if (page == 0) return windows ? kDevelopWindows : kDevelopOther;
    if (page == 1) return windows ? kChipInfoWindows : kChipInfoOther;
    return std::nullopt;
}

std::optional<std::string> page_title(int page, std::string_view chip, bool secure_warning) {
    // Tested before the plain page 0 title, which would otherwise match first and hide the
    // warning.
    if (page == 0 && secure_warning) return fmt::format("{} SECURE FLASH TOOL {}", chip, TOOL_VERSION);
    if (page == 0) return fmt::format("{} QUORBEN {}", chip, TOOL_VERSION);
    if (page == 1) return fmt::format("CHIP DEBUG TOOL {}", TOOL_VERSION);
    return std::nullopt;
}

} // namespace quorben::app
