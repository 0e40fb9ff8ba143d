#include "engine/mac_record.h"

#include "config/file_io.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

namespace quorben::engine {

std::mutex& mac_record_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

constexpr std::string_view kCountPrefix = "TOTAL RECORD";
constexpr std::string_view kHeader = "TOTAL RECORD: 0\nSN, MAC address, TIME\n";
// About a million records; a larger file is refused rather than read whole at every chip.
constexpr std::size_t kMaxRecordFileBytes = 64u * 1024u * 1024u;

std::optional<long long> leading_int(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr == s.data()) return std::nullopt;
    return v;
}

// Count from "TOTAL RECORD: 7" (integer after the first ':').
std::optional<long long> count_of(std::string_view line) {
    if (line.substr(0, kCountPrefix.size()) != kCountPrefix) return std::nullopt;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return leading_int(line.substr(colon + 1));
}

std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

} // namespace

MacRecordResult save_mac(const std::filesystem::path& file, std::string_view mac) {
    if (mac.empty()) return MacRecordResult::AlreadyPresent;
    try {
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        config::remove_stale_temp_files_once(folder);

        // One critical section, across threads and processes, from the read to
        // the count line: two ports finishing at once never both take a number
        // or lose each other's record.
        config::LockedFile record = config::LockedFile::open(file);
        std::string text = record.read_all(kMaxRecordFileBytes);
        // New, or left empty by a kill right after its creation.
        if (text.empty()) text = kHeader;
        std::vector<std::string> lines = lines_of(text);
        for (const auto& line : lines)
            if (line.find(mac) != std::string::npos) return MacRecordResult::AlreadyPresent;

        const bool has_count_line = !lines.empty() && count_of(lines.front()).has_value();
        long long count = has_count_line ? *count_of(lines.front()) : 0;
        for (std::size_t i = has_count_line ? 1 : 0; i < lines.size(); ++i)
            if (lines[i].find(',') != std::string::npos)
                if (auto sn = leading_int(lines[i])) count = std::max(count, *sn);
        const long long next = count + 1;

        // The count line and the records change in one rename of the whole
        // file: a kill at any moment leaves the old file or the new one, never
        // a count that disagrees with the lines below it.
        std::string content = "TOTAL RECORD: " + std::to_string(next) + "\n";
        content.reserve(text.size() + 64);
        for (std::size_t i = has_count_line ? 1 : 0; i < lines.size(); ++i) content += lines[i] + "\n";
        content += std::to_string(next) + ", " + std::string(mac) + ", " + now_text() + "\n";
        record.replace(content, config::FileMode::keep_or(0644), config::Durability::Durable);
        return MacRecordResult::Recorded;
    } catch (const config::FileError& e) {
        throw std::runtime_error("MAC record: " + std::string(e.what()));
    }
}

} // namespace quorben::engine
