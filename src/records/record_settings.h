// The line record's settings, in utility.conf of the chip model, section
// "LINE_RECORD".
#pragma once

#include <string>
#include <string_view>

namespace quorben::records {

inline constexpr std::string_view kSettingsSection = "LINE_RECORD";

struct LineRecordSettings {
    // A PostgreSQL service name or connection string; empty: no line database
    // (the station keeps its CSV record only).
    std::string database;
    std::string station;              // the station's name in the line; the host name when left empty
    bool pass_while_journaled = true; // a chip passes while its record waits in the journal
};

// Reads (and writes the defaults of) the section. Throws std::invalid_argument
// when the database setting holds a password.
LineRecordSettings read_line_record_settings(std::string_view chip);

// This computer's host name; "station" when it has none.
std::string host_name();

} // namespace quorben::records
