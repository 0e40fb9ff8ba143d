// Exit status of quorben-cli; scripts rely on these numbers.
#pragma once

namespace quorben::cli {

inline constexpr int kExitOk = 0;          // every port ended in ZAN_DL_FINISH
inline constexpr int kExitJobFailed = 1;   // at least one port ended in another state
inline constexpr int kExitBadInput = 2;    // bad command line, images or settings: no port was touched
inline constexpr int kExitInterrupted = 3; // stopped by SIGINT/SIGTERM or --timeout before every port finished

} // namespace quorben::cli
