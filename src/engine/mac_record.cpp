#include "engine/mac_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quorben::engine {

std::mutex& mac_record_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

constexpr std::string_view kCountPrefix = "TOTAL RECORD";
constexpr std::string_view kColumns = "SN, MAC address, TIME";

std::runtime_error file_error(const std::filesystem::path& file, std::string_view what) {
    return std::runtime_error("MAC record " + file.string() + ": " + std::string(what) + ": " + std::strerror(errno));
}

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

void write_all(int fd, std::string_view data, const std::filesystem::path& file) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw file_error(file, "write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_line(const std::filesystem::path& file, std::string_view line) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw file_error(file, "open");
    try {
        // One write() of the whole line: O_APPEND places it at the end in one piece.
        write_all(fd, line, file);
        ::fsync(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void replace_file(const std::filesystem::path& file, const std::string& content) {
    auto tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw file_error(tmp, "open");
    try {
        write_all(fd, content, tmp);
        if (::fsync(fd) != 0) throw file_error(tmp, "fsync");
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw file_error(file, "rename");
    }
}

std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw file_error(file, "read");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (in.bad()) throw file_error(file, "read");
    return lines;
}

} // namespace

MacRecordResult save_mac(const std::filesystem::path& file, std::string_view mac) {
    if (mac.empty()) return MacRecordResult::AlreadyPresent;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        replace_file(file, "TOTAL RECORD: 0\n" + std::string(kColumns) + "\n");
    }
    std::vector<std::string> lines = read_lines(file);
    for (const auto& line : lines)
        if (line.find(mac) != std::string::npos) return MacRecordResult::AlreadyPresent;

    const bool has_count_line = !lines.empty() && count_of(lines.front()).has_value();
    long long count = has_count_line ? *count_of(lines.front()) : 0;
    for (std::size_t i = has_count_line ? 1 : 0; i < lines.size(); ++i)
        if (lines[i].find(',') != std::string::npos)
            if (auto sn = leading_int(lines[i])) count = std::max(count, *sn);
    const long long next = count + 1;

    append_line(file, std::to_string(next) + ", " + std::string(mac) + ", " + now_text() + "\n");

    // Re-read so that the count line is rewritten over exactly what is on disk.
    lines = read_lines(file);
    std::string content = "TOTAL RECORD: " + std::to_string(next) + "\n";
    for (std::size_t i = has_count_line ? 1 : 0; i < lines.size(); ++i) content += lines[i] + "\n";
    replace_file(file, content);
    return MacRecordResult::Recorded;
}

} // namespace quorben::engine
