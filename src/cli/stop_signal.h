// SIGINT and SIGTERM become a stop request that the port runner polls; a
// second signal ends the process at once.
#pragma once

namespace quorben::cli {

void install_stop_signals();
bool stop_signalled();
int stop_signal_number(); // 0 when none arrived

} // namespace quorben::cli
