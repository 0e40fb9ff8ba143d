// Where the tool's own report goes. The engine prints diagnostic lines on
// the process's standard output; the tool moves those to standard error at
// start-up so that its own lines (and --json objects) stay alone on stdout.
#pragma once

#include <string_view>

namespace quorben::cli {

// Call once, before any engine exists: keeps a copy of stdout for report()
// and points file descriptor 1 at standard error.
void separate_report_from_console();

// One whole line (a '\n' is added) on the report stream; thread-safe.
void report_line(std::string_view text);
// Raw text on the report stream (terminal redraws); thread-safe.
void report_raw(std::string_view text);
// The report stream is a terminal.
bool report_is_terminal();
// One line on standard error.
void error_line(std::string_view text);

} // namespace quorben::cli
