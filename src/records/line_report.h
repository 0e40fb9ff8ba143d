// The line's figures from a set of line records: yield per station and per
// hour, chips per hour, failures by numbered message, and a CSV export. The
// records come from the line database or from one station's CSV record and
// journal.
#pragma once

#include "records/pg_store.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorben::records {

struct PassFail {
    long long pass = 0;
    long long fail = 0;
    [[nodiscard]] double yield_percent() const {
        return pass + fail == 0 ? 0.0 : 100.0 * static_cast<double>(pass) / static_cast<double>(pass + fail);
    }
};

struct LineFigures {
    PassFail total;
    std::map<std::string, PassFail> by_station;
    // "2026-12-19 21" (UTC hour) -> station -> figures
    std::map<std::string, std::map<std::string, PassFail>> by_hour;
    std::map<std::string, long long> chips_per_hour; // UTC hour -> chips passed on the whole line
    std::map<std::string, long long> failures;       // numbered message (its first line) -> jobs
};

LineFigures line_figures(const std::vector<StoredRecord>& records);

// The figures as the records command prints them.
std::string figures_text(const LineFigures& figures);

// One header line and one line per record, RFC 4180 quoting.
std::string records_csv(const std::vector<StoredRecord>& records);

// A station's own view: the journal's records, and the passes of its CSV
// record (configure/mac.csv) that the journal does not hold, named after
// `station`. Missing files are empty. Throws config::FileError.
std::vector<StoredRecord> station_records(const std::filesystem::path& mac_csv, const std::filesystem::path& journal,
                                          const std::string& station);

} // namespace quorben::records
