#pragma once

namespace quorben::app {

// Shown in every title and compared, whole, with the published version file.
inline constexpr const char* TOOL_VERSION = "V3.9.10";

} // namespace quorben::app
