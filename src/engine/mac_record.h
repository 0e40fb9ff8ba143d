// The MAC record ./configure/mac.csv: every written chip's MAC once, with a
// serial number and a time stamp, shared by all ports and by every process
// that works in the same folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace quorben::engine {

inline constexpr std::string_view kMacRecordPath = "configure/mac.csv";

// The one lock of the process around every MAC record update (the ports'
// worker threads take it around their whole record step).
std::mutex& mac_record_lock();

enum class MacRecordResult { Recorded, AlreadyPresent };

// Records `mac` unless a line of the file already contains it (an empty text
// is "present" everywhere). The read, the decision, the append and the count
// line are one critical section under the file's lock
// (config::LockedFile), so ports of this process and of other processes that
// share the working folder never record a MAC twice, share a serial number
// or lose a record. The whole file, count line and records, is replaced in
// one atomic rename, so a killed process leaves the old file or the new one:
// never half a line, never a count that disagrees with the records. The next
// serial number is one above the larger of the count line and the highest
// number on record, so a count edited by hand never makes a serial number
// repeat. A first line that is not a count line
// is kept and a count line is put above it. Throws std::runtime_error with
// the path when the file cannot be read or written.
MacRecordResult save_mac(const std::filesystem::path& file, std::string_view mac);

} // namespace quorben::engine
