/*
 * Turns line records into figures, a printed report and a CSV export, and builds a record list
 * from one station's own files. line_figures() counts a list once into sorted maps, and
 * figures_text() only formats those maps; records_csv() works from the list itself.
 * station_records() gives the same StoredRecord list from the journal and the MAC file, so the
 * other functions need not know where the records came from. Hours are cut from the UTC time text,
 * so times must be converted before they are counted.
 */
#include "records/line_report.h"

#include "config/file_io.h"
#include "records/journal.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <set>

namespace quorben::records {

namespace {

// "2026-12-19T21:30:00Z" -> "2026-12-19 21"
std::string hour_of(const std::string& time) {
    // 13 characters reach to the end of the hour; a shorter time, such as an empty one, is grouped
    // under "unknown".
    if (time.size() < 13) return "unknown";
    return time.substr(0, 10) + " " + time.substr(11, 2);
}

std::string first_line(const std::string& message) {
    // Without a line end, `end` is npos and substr() takes the whole message.
    const std::size_t end = message.find_first_of("\r\n");
    std::string s = message.substr(0, end);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? "(no numbered message)" : s;
}

// Quotes only when needed, doubling inner quotes: a"b becomes "a""b", and a plain or empty field
// stays as it is.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The CSV record's local time "2026-12-19 22:30:00" as UTC "2026-12-19T21:30:00Z".
std::string local_to_utc(std::string_view local) {
    std::tm tm{};
    int v[6] = {};
    // Start and length of year, month, day, hour, minute and second in the fixed layout; the
    // separators between them are not checked.
    const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t len[6] = {4, 2, 2, 2, 2, 2};
    if (local.size() < 19) return std::string(local);
    for (int i = 0; i < 6; ++i) {
        const char* b = local.data() + at[i];
        // Text that is too short or has no digit where a number starts is returned unchanged
        // rather than dropped.
        if (std::from_chars(b, b + len[i], v[i]).ec != std::errc{}) return std::string(local);
    }
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    // -1 lets mktime decide whether daylight saving applied on that date; 0 would shift summer
    // times by the saving. The zone is that of the machine running the report.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

} // namespace

// Each record is counted in the total, its station and its hour, then either as a chip of that
// hour or under the first line of its failure message. A chip that passed twice counts twice.
LineFigures line_figures(const std::vector<StoredRecord>& records) {
    LineFigures f;
    for (const StoredRecord& s : records) {
        const LineRecord& r = s.record;
        auto count = [&](PassFail& pf) { ++(r.passed ? pf.pass : pf.fail); };
        count(f.total);
        count(f.by_station[r.station]);
        count(f.by_hour[hour_of(r.time)][r.station]);
        if (r.passed)
            ++f.chips_per_hour[hour_of(r.time)];
        else
            ++f.failures[first_line(r.message)];
    }
    return f;
}

// The maps are sorted by key, so stations come by name and hours in time order, the date being
// written year first.
std::string figures_text(const LineFigures& f) {
    std::string out = fmt::format("LINE RECORD\nPASS {}  FAIL {}  yield {:.1f}%\n", f.total.pass, f.total.fail,
                                  f.total.yield_percent());
    out += "\nYIELD PER STATION\nstation               pass   fail  yield\n";
    for (const auto& [station, pf] : f.by_station)
        out += fmt::format("{:<20} {:>6} {:>6} {:>5.1f}%\n", station, pf.pass, pf.fail, pf.yield_percent());
    out += "\nYIELD PER HOUR (UTC)\nhour           station               pass   fail  yield\n";
    for (const auto& [hour, stations] : f.by_hour)
        for (const auto& [station, pf] : stations)
            out += fmt::format("{:<14} {:<20} {:>6} {:>6} {:>5.1f}%\n", hour + ":00", station, pf.pass, pf.fail,
                               pf.yield_percent());
    out += "\nCHIPS PER HOUR (UTC)\nhour            chips\n";
    for (const auto& [hour, n] : f.chips_per_hour) out += fmt::format("{:<14} {:>6}\n", hour + ":00", n);
    out += "\nFAILURES BY MESSAGE\n  jobs  message\n";
    if (f.failures.empty()) out += "  none\n";
    for (const auto& [message, n] : f.failures) out += fmt::format("{:>6}  {}\n", n, message);
    return out;
}

// Images share one field, as in "a.bin@0x1000:<md5>;b.bin@0x8000:<md5>". The message is cut to its
// first line, and the placeholder of first_line() is written as an empty field.
std::string records_csv(const std::vector<StoredRecord>& records) {
    std::string out = "record_id,serial,mac,chip,station,port,port_number,tool_version,time,final_state,passed,"
                      "message,combined_crc32,images,provision\n";
    for (const StoredRecord& s : records) {
        const LineRecord& r = s.record;
        std::string images;
        for (const RecordImage& i : r.images)
            images += fmt::format("{}{}@{:#x}:{}", images.empty() ? "" : ";", i.name, i.offset, i.md5);
        out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(r.id),
                           s.serial ? std::to_string(*s.serial) : "", csv_field(r.mac), csv_field(r.chip),
                           csv_field(r.station), csv_field(r.port), r.port_number, csv_field(r.tool_version),
                           csv_field(r.time), csv_field(r.state), r.passed ? "true" : "false",
                           csv_field(first_line(r.message) == "(no numbered message)" ? "" : first_line(r.message)),
                           csv_field(r.crc32), csv_field(images), csv_field(r.provision));
    }
    return out;
}

std::vector<StoredRecord> station_records(const std::filesystem::path& mac_csv, const std::filesystem::path& journal,
                                          const std::string& station) {
    std::vector<StoredRecord> out;
    std::set<std::string> journaled_passes;
    // The loop keeps the whole value returned by read() alive through its `records` member, so the
    // records can be moved out. The MAC is copied first, because the move empties it.
    for (LineRecord& r : Journal(journal).read().records) {
        if (r.passed) journaled_passes.insert(r.mac);
        out.push_back({std::move(r), std::nullopt});
    }
    const auto csv = config::read_file<std::string>(mac_csv, 64u * 1024u * 1024u);
    if (csv.status == config::ReadStatus::Missing) return out;
    // A missing file just means no passes yet; any other failure throws, so that a partial list is
    // not taken for the station's full record.
    if (!csv.ok()) throw config::FileError(std::make_error_code(std::errc::io_error), csv.error);
    std::string_view text = csv.content;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without a line end consumes the rest of the text, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // "SN, MAC address, TIME"; the count and header lines have no number first.
        const std::size_t c1 = line.find(',');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string sn = trim(line.substr(0, c1));
        long long serial = 0;
        // from_chars takes no leading spaces, hence the trim; a header's "SN" is no number, so the
        // line is skipped.
        if (std::from_chars(sn.data(), sn.data() + sn.size(), serial).ec != std::errc{}) continue;
        StoredRecord s;
        s.record.mac = trim(line.substr(c1 + 1, c2 - c1 - 1));
        // The journal's entry is the fuller one, so the file's row for that MAC is left out; the
        // entry kept has no serial number.
        if (journaled_passes.contains(s.record.mac)) continue;
        s.record.station = station;
        s.record.time = local_to_utc(trim(line.substr(c2 + 1)));
        // The row holds only serial, MAC and time. Id, chip, port and images stay empty in the
        // resulting record.
        s.record.state = "ZAN_DL_FINISH";
        s.record.passed = true;
        s.serial = serial;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace quorben::records
