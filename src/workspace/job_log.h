// The per-MAC job log: after every job the worker appends the engine's log
// text to ./logs/<station MAC>.txt.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorben::workspace {

// A MAC text usable as a file name: twelve hex digits (any case) or the
// twelve asterisks of a chip in secure download mode. Anything else (empty,
// a path separator, "..") is refused so a MAC can never name another file.
bool is_job_log_mac(std::string_view mac);

// Creates logs_dir if missing and appends `text` with one write under the
// file's lock (config::append_lines_locked), so parallel jobs of one MAC, in
// this process or another, never interleave and a killed process leaves no
// torn line. False when the MAC is unusable or the file
// cannot be opened or written (the caller prints "no log file output ...").
bool append_job_log(const std::filesystem::path& logs_dir, std::string_view mac, std::string_view text);

} // namespace quorben::workspace
