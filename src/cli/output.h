// Where the tool's own report goes. The engine prints diagnostic lines on
// the process's standard output; the tool moves those to standard error at
// start-up so that its own lines (and --json objects) stay alone on stdout.
//
// On a terminal the progress view keeps a live block of lines at the bottom;
// every line printed through here while the block is live goes above it (the
// block is cleared, the line printed, the block drawn again), so nothing
// tears it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorben::cli {

// Call once, before any engine exists: keeps a copy of stdout for report()
// and points file descriptor 1 at standard error.
void separate_report_from_console();

// One whole line (a '\n' is added) on the report stream; thread-safe.
void report_line(std::string_view text);
// Raw text on the report stream (a multi-line text printed whole); thread-safe.
void report_raw(std::string_view text);
// The report stream is a terminal.
bool report_is_terminal();
// Columns of the report stream's terminal; 0 when unknown.
std::size_t report_terminal_width();
// One line on standard error; thread-safe.
void error_line(std::string_view text);

// Replaces the live block at the bottom of the report terminal with `block`
// (whole lines, each ending in '\n', none wider than the terminal).
void set_live_block(std::string_view block);
// Leaves the block on screen as ordinary text; later lines go below it.
void end_live_block();

} // namespace quorben::cli
