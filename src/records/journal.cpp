/*
 * Keeps waiting line records as JSON lines in one file: append() adds at the tail, read() lists
 * what waits, and acknowledge() takes stored records off the head. Each call opens the file anew
 * and reads it whole, and nothing is held between calls, so the ids given to acknowledge() must be
 * in the order read() returned them. In both, a line counts as a record only when it has its line
 * end and parses.
 */
#include "records/journal.h"

#include "config/file_io.h"

#include <system_error>

namespace quorben::records {

namespace {

// A journal that grows past this during an outage is refused rather than read whole.
constexpr std::size_t kMaxJournalBytes = 256u * 1024u * 1024u;

struct Line {
    std::string_view text;
    bool terminated = true;
};

// The lines are views into `text`, which must outlive them. "a\nb" gives a (terminated) and b (not
// terminated); a final line end adds no empty line after it.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back({text, false});
            break;
        }
        out.push_back({text.substr(0, nl), true});
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

} // namespace

Journal::Journal(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path Journal::damaged_path() const {
    std::filesystem::path p = file_;
    p += ".damaged";
    return p;
}

void Journal::append(const LineRecord& record) {
    if (file_.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
    }
    config::LockedFile f = config::LockedFile::open(file_, 0600);
    const std::string text = f.read_all(kMaxJournalBytes);
    // The file is read for its last byte: without a line end there, the new record would join the
    // torn line and be damaged with it.
    std::string line = (!text.empty() && text.back() != '\n') ? "\n" : "";
    line += to_json_line(record);
    line += '\n';
    f.append(line, config::Durability::Durable);
}

JournalContents Journal::read() const {
    JournalContents out;
    if (config::path_kind(file_) == config::PathKind::Missing) return out;
    config::LockedFile f = config::LockedFile::open(file_, 0600);
    const std::string text = f.read_all(kMaxJournalBytes);
    for (const Line& l : split_lines(text)) {
        if (blank(l.text)) continue;
        auto r = l.terminated ? from_json_line(l.text) : std::nullopt;
        if (r)
            out.records.push_back(std::move(*r));
        else
            ++out.damaged;
    }
    return out;
}

// With lines A, bad, B, C and ids {A, B}, bad goes to the damaged file, C stops the scan and
// stays, and the result is 2. With ids {A, C}, B stops the scan and the result is 1.
std::size_t Journal::acknowledge(const std::vector<std::string>& ids) {
    if (config::path_kind(file_) == config::PathKind::Missing) return 0;
    config::LockedFile f = config::LockedFile::open(file_, 0600);
    const std::string text = f.read_all(kMaxJournalBytes);
    const std::vector<Line> lines = split_lines(text);
    std::size_t next = 0; // into ids
    std::size_t i = 0;    // into lines
    std::string damaged;
    for (; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (blank(l.text) && l.terminated) continue;
        const auto r = l.terminated ? from_json_line(l.text) : std::nullopt;
        if (!r) {
            damaged += std::string(l.text) + "\n";
            continue;
        }
        if (next < ids.size() && r->id == ids[next]) {
            ++next;
            continue;
        }
        break;
    }
    if (next == 0 && damaged.empty()) return 0;
    std::string rest;
    for (; i < lines.size(); ++i) {
        rest += lines[i].text;
        if (lines[i].terminated) rest += '\n';
    }
    // Kept before the journal loses them.
    if (!damaged.empty()) config::append_lines_locked(damaged_path(), damaged, 0600, config::Durability::Durable);
    // A crash between the two writes leaves the damaged lines in both files: they may be copied
    // twice, but are not lost.
    f.replace(rest, config::FileMode::exactly(0600), config::Durability::Durable);
    return next;
}

} // namespace quorben::records
