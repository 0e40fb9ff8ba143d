// The station's journal of line records that the line database has not
// acknowledged yet: one JSON line per record, in the order the jobs ended,
// shared by the ports and by every process of the working folder (each step
// holds the file's lock: config::LockedFile).
//
// Exactly once: a record leaves the journal only after the database has
// acknowledged it, and the database knows each record by its id, so a record
// replayed again after a crash between the database's commit and the
// journal's rewrite is acknowledged as already stored, never stored twice.
#pragma once

#include "records/line_record.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorben::records {

inline constexpr std::string_view kJournalPath = "configure/line-records.journal";

struct JournalContents {
    std::vector<LineRecord> records; // in journal order
    std::size_t damaged = 0;         // lines that are no whole record (a torn last line, an edited line)
};

class Journal {
public:
    explicit Journal(std::filesystem::path file);
    const std::filesystem::path& path() const { return file_; }
    // Where damaged lines are moved, kept for a person to look at: "<journal>.damaged".
    std::filesystem::path damaged_path() const;

    // Appends the record as one whole line, flushed to the disk before it
    // returns. A torn last line left by a power loss gets its line end first,
    // so it never swallows this record. Throws config::FileError.
    void append(const LineRecord& record);
    // Everything waiting, in order; a missing journal is empty. Throws config::FileError.
    JournalContents read() const;
    // Removes the records of `ids` from the head of the journal, in order,
    // stopping at the first record that is not the next of `ids` (records
    // appended meanwhile stay). Damaged lines met on the way, and a torn
    // last line, are moved to damaged_path(). Returns the records removed.
    // Throws config::FileError.
    std::size_t acknowledge(const std::vector<std::string>& ids);

private:
    std::filesystem::path file_;
};

} // namespace quorben::records
