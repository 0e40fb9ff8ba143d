/*
 * Checks image rows and turns the selected ones into a download list. check_all runs the row check
 * on each row, which in turn runs the file check and the offset check, and collects the rows that
 * pass. describe_failures reads the statuses stored in that result, so it must be given the same
 * rows in the same order. Nothing is remembered between calls, so a file may still change after it
 * has passed.
 */
#include "workspace/image_list.h"

#include "config/file_io.h"
#include "engine/offset_text.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

std::string_view describe(PathProblem problem) {
    switch (problem) {
        case PathProblem::None:
            return "ok";
        case PathProblem::Missing:
            return "no such file";
        case PathProblem::NotRegularFile:
            return "not a regular file";
        case PathProblem::EmptyFile:
            return "file is empty";
        case PathProblem::Unreadable:
            return "file cannot be read";
        case PathProblem::TooLarge:
            return "file holds more than the 256 MiB an image may have";
    }
    return "unknown problem";
}

PathProblem probe_image_file(const std::string& path) {
    if (path.empty()) return PathProblem::Missing;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // A status call that fails for another reason, such as a parent folder that may not be
    // searched, also counts as Missing.
    if (ec || !fs::exists(st)) return PathProblem::Missing;
    if (!fs::is_regular_file(st)) return PathProblem::NotRegularFile;
    // Opening the file is the test for read permission. It comes after the regular-file check
    // because opening a named pipe for reading could block until a writer appears.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathProblem::Unreadable;
    ::close(fd);
    const auto size = fs::file_size(path, ec);
    if (ec) return PathProblem::Unreadable;
    if (size == 0) return PathProblem::EmptyFile;
    if (size > config::kMaxImageFileBytes) return PathProblem::TooLarge;
    return PathProblem::None;
}

FieldCheck check_file_exist(const std::string& path, bool selected, PathProblem* problem) {
    // An unselected row returns before the probe, so *problem keeps whatever the caller had in it.
    if (!selected) return {true, FieldStatus::Unchanged};
    const PathProblem p = probe_image_file(path);
    if (problem) *problem = p;
    const bool ok = p == PathProblem::None;
    return {ok, ok ? FieldStatus::Valid : FieldStatus::Invalid};
}

using engine::parse_flash_offset;

FieldCheck check_offset(const std::string& offset_text, bool selected) {
    if (!selected) return {true, FieldStatus::Unchanged};
    const bool ok = parse_flash_offset(offset_text).has_value();
    return {ok, ok ? FieldStatus::Valid : FieldStatus::Invalid};
}

RowCheck check_file_and_offset(const ImageRow& row) {
    RowCheck r;
    if (!row.selected) return r;
    const FieldCheck path = check_file_exist(row.path, true, &r.path_problem);
    const FieldCheck off = check_offset(row.offset_text, true);
    r.path_status = path.status;
    r.offset_status = off.status;
    r.ok = path.ok && off.ok;
    // check_offset returns only a status, so the text is parsed again for its value. The offset is
    // stored even when the path failed.
    if (off.ok) r.offset = parse_flash_offset(row.offset_text);
    return r;
}

CheckResult check_all(const std::vector<ImageRow>& rows) {
    CheckResult result;
    result.rows.reserve(rows.size());
    std::vector<std::size_t> collected_rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        RowCheck r = check_file_and_offset(rows[i]);
        if (!r.ok) {
            result.ok = false;
        } else if (rows[i].selected) {
            result.list.push_back({rows[i].path, *r.offset});
            collected_rows.push_back(i);
        }
        result.rows.push_back(std::move(r));
    }
    // Duplicates are resolved only when every selected row passed, so replaced stays empty after a
    // failure.
    if (!result.ok) return result;

    std::map<std::uint32_t, std::size_t> by_offset; // offset -> index into collected
    for (std::size_t k = 0; k < result.list.size(); ++k) {
        const auto [it, inserted] = by_offset.try_emplace(result.list[k].offset, k);
        // With rows 0, 2 and 5 selected at 0x1000, k runs 0, 1, 2: row 0 is noted as replaced by
        // row 2, then row 2 by row 5, and the map ends on k = 2.
        if (!inserted) {
            result.replaced.push_back({collected_rows[it->second], collected_rows[k], result.list[k].offset});
            it->second = k;
        }
    }
    DownloadList sorted;
    sorted.reserve(by_offset.size());
    // The map walks its offsets in ascending order, which is what sorts the list; entries that
    // lost their offset are no longer referenced and drop out.
    for (const auto& [offset, k] : by_offset) sorted.push_back(result.list[k]);
    result.list = std::move(sorted);
    return result;
}

std::vector<std::string> describe_failures(const std::vector<ImageRow>& rows, const CheckResult& result) {
    std::vector<std::string> lines;
    // The second bound keeps a result with fewer rows from being read past its end.
    for (std::size_t i = 0; i < rows.size() && i < result.rows.size(); ++i) {
        const RowCheck& r = result.rows[i];
        const std::string where = "row " + std::to_string(i + 1) + ": ";
        if (r.path_status == FieldStatus::Invalid)
            lines.push_back(where + "image '" + rows[i].path + "': " + std::string(describe(r.path_problem)));
        if (r.offset_status == FieldStatus::Invalid)
            lines.push_back(where + "offset '" + rows[i].offset_text +
                            "' is not a flash address (base-16, 0 to 0xFFFFFFFF)");
    }
    return lines;
}

} // namespace quorben::workspace
