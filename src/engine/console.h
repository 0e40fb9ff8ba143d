// Diagnostic lines that go straight to the program's console (not into the
// job log), one whole line per call even when ports print at once. They pass
// through the console writer of config/my_logger.h, which a front end may
// replace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorben::engine {

void console_line(std::string_view text);

// Bytes from a chip as text: valid UTF-8 kept, undecodable bytes dropped.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

} // namespace quorben::engine
