// Diagnostic lines that go straight to the program's console (not into the
// job log), one whole line per call even when ports print at once. They pass
// through the console writer of config/my_logger.h, which a front end may
// replace.
#pragma once

#include <string_view>

namespace quorben::engine {

void console_line(std::string_view text);

} // namespace quorben::engine
