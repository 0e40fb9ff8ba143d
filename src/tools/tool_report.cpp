/*
 * Turns line levels into words and byte counts into the progress text of a report.
 */
#include "tools/tool_report.h"

#include <fmt/format.h>

namespace quorben::tools {

std::string_view level_name(LineLevel level) {
    switch (level) {
        case LineLevel::Info:
            return "info";
        case LineLevel::Error:
            return "error";
        case LineLevel::Pass:
            return "pass";
    }
    return "info";
}

std::string progress_text(std::uint64_t done, std::uint64_t total) {
    // An empty read counts as complete; 1 of 3 bytes gives 100 / 3 = 33.
    const std::uint64_t pct = total == 0 ? 100 : done * 100 / total;
    return fmt::format("{} ({} %)", done, pct);
}

} // namespace quorben::tools
