// How the chip information actions report: lines with a level, and the
// progress of a flash read. The panel shows them in its log field, the
// command-line tool prints them; both get them on the action's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorben::tools {

enum class LineLevel { Info, Error, Pass };

// "info", "error", "pass"
std::string_view level_name(LineLevel level);

class ToolReport {
public:
    virtual ~ToolReport() = default;
    virtual void line(LineLevel level, const std::string& text) = 0;
    // `done` of `total` bytes read; called each time the whole percentage
    // moves on, so at most 101 times a read.
    virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
};

// "%d (%d %%)": bytes so far and the whole percentage, fraction dropped.
std::string progress_text(std::uint64_t done, std::uint64_t total);

} // namespace quorben::tools
